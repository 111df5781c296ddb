/*
 * Checks how a PhotoFilter turns into SQL conditions and values, and what the index selects with
 * them. The first tests compare the generated text; the later ones run queries on a fixed library
 * of ten photos whose sizes are powers of two, so a byte total alone names the photos in it.
 * Paging is tried on random libraries against an order computed in the test, and the last test
 * puts handwritten SQL to the sqlite3 tool and compares the answers. Listing, totals, hashes and
 * calendar share one filter, so they have to agree with each other.
 */
#include <algorithm>
#include <bit>
#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "photo_rows_support.hpp"
#include "qor/library/index/index.hpp"

namespace qor_library::index::photo_filter_test {
namespace {

using qor_record::ids::DeviceId;
using qor_record::ids::Hash32;
using test::photo_rows::device_of;
using test::photo_rows::Fresh;
using test::photo_rows::hash_of;
using test::photo_rows::person_of;
using test::photo_rows::photo_here;

// File states and areas as the files table keeps them.
constexpr int kPresent = 1, kGone = 2, kChanged = 4;
// The copy conditions look at areas 1 and 6. A file in area 2 counts neither as a person's copy
// nor as one elsewhere.
constexpr int kPerson = 1, kAlbums = 2, kElsewhere = 6;

// Ten photos named A to J; photo k has hash_of(k + 1) and size 2^k, so the
// byte total of a selection tells exactly which photos it holds.
struct FixturePhoto {
  char name;
  // An ordinary query takes status 1, the elsewhere flag adds 2, and without_present_file takes 1
  // and 3 whatever the flag says.
  std::uint8_t status;
  std::optional<std::uint8_t> person;
  std::optional<std::uint8_t> device;
  // The filter treats a missing time as 0, so such a photo sorts and compares like one taken at
  // the start of 1970.
  std::optional<std::int64_t> capture_ms;
  // Compared as text, which works because the fixed-width form sorts like the times it stands for.
  // A photo without it fails both local bounds.
  std::optional<std::string> capture_local;
  std::optional<std::int64_t> lat, lon;
};

// The rows must stay in letter order, since size and hash follow from the position. The times sit
// on the edges: D is the last millisecond of April, B the last of May and C the first of June,
// while F, G and H stand for zero, no time and a time before 1970.
const FixturePhoto kPhotos[] = {
    {'A', 1, 1, 1, 1'714'550'400'000, "2024-05-01T10:00:00.000", 1, 2},
    {'B', 1, 2, 2, 1'717'199'999'999, "2024-05-31T23:59:59.999", {}, {}},
    {'C', 1, 1, {}, 1'717'200'000'000, "2024-06-01T00:00:00.000", {}, {}},
    {'D', 2, 1, {}, 1'714'521'599'999, "2024-04-30T23:59:59.999", 3, 4},
    {'E', 3, {}, {}, 1'715'731'200'000, "2024-05-15T00:00:00.000", {}, {}},
    {'F', 1, {}, {}, 0, "1970-01-01T00:00:00.000", {}, {}},
    {'G', 1, {}, {}, {}, {}, {}, {}},
    {'H', 1, {}, {}, -1000, "1969-12-31T23:59:59.000", {}, {}},
    {'I', 3, {}, {}, 1'700'000'000'000, "2023-11-14T22:13:20.000", {}, {}},
    {'J', 1, {}, {}, 1'672'531'200'000, "2023-01-01T00:00:00.000", 5, {}},
};

// 'A' gives hash_of(1) and 'J' gives hash_of(10); names_of turns this round.
Hash32 hash_named(char name) { return hash_of(static_cast<std::uint8_t>(name - 'A' + 1)); }

struct FixtureFile {
  const char* rel_path;
  char photo;
  int area;
  int state;
};

const FixtureFile kFiles[] = {
    {"parent/phone/IMG_1.jpg", 'A', kPerson, kPresent},
    {"Parent/Phone2/IMG_1.jpg", 'B', kPerson, kPresent},
    {"Parent/Phone/IMG_3.jpg", 'C', kPerson, kGone},
    {"Anna/x.jpg", 'F', kPerson, kPresent},
    {"Other/f1.jpg", 'F', kElsewhere, kPresent},
    {"Other/f2.jpg", 'F', kElsewhere, kPresent},
    {"g1.jpg", 'G', kElsewhere, kPresent},
    {"Other/g2.jpg", 'G', kElsewhere, kPresent},
    {"Other/g3.jpg", 'G', kElsewhere, kPresent},
    {"Albums/Trip/h.jpg", 'H', kAlbums, kPresent},
    {"Anna/i.jpg", 'I', kPerson, kChanged},
};

// Opens a fresh index through its base and fills it with the fixture, so a test gets its own copy
// and cannot disturb another.
struct Library : Fresh {
  Library() {
    std::uint64_t size = 1;
    for (const auto& p : kPhotos) {
      PhotoRow row = photo_here(hash_named(p.name), size);
      // A gets 1, B 2, C 4 and so on up to J with 512.
      size *= 2;
      row.status = p.status;
      row.person = p.person ? std::optional(person_of(*p.person)) : std::nullopt;
      row.source_device = p.device ? std::optional(device_of(*p.device)) : std::nullopt;
      row.capture_ms = p.capture_ms;
      row.capture_local = p.capture_local;
      row.lat_e7 = p.lat;
      row.lon_e7 = p.lon;
      must(index.upsert_photo(row));
    }
    for (const auto& f : kFiles) add_file(f.rel_path, hash_named(f.photo), f.area, f.state);
  }
};

// The names of the photos a byte total stands for.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += s;
  return out;
}

// Bit k stands for the photo 'A' + k: 5 = 1 + 4 gives "AC". This holds as long as a photo is added
// once; A counted twice would give 2 and read as "B", so double counting shows up as a wrong name.
std::string names_of_bytes(std::uint64_t bytes) {
  std::string out;
  for (int k = 0; k < 10; ++k) {
    if (bytes & (1u << k)) out += static_cast<char>('A' + k);
  }
  return out;
}

std::string names_of(const std::vector<Hash32>& hashes) {
  std::string out;
  // Byte 1 is read because byte 0 is set apart by hash_of: its second argument goes there and is 0
  // by default.
  for (const auto& h : hashes) out += static_cast<char>('A' + h.bytes[1] - 1);
  // Sorting makes the result independent of the query's order, which the paging test checks on its
  // own.
  std::sort(out.begin(), out.end());
  return out;
}

// Pins the text of the conditions and the order of the values together: ?1 is values[0], ?2 is
// values[1], and the numbers run on from one condition to the next. Swapping two conditions means
// renumbering both lists.
TEST(PhotoFilter, ConditionsAndValuesInOrder) {
  PhotoFilter f;
  f.persons = {person_of(1), person_of(2)};
  f.source_devices = {device_of(3)};
  f.capture_from_ms = 5;
  f.capture_to_ms = std::numeric_limits<std::int64_t>::max();
  f.local_from = "2024-05";
  // The upper bound names a whole period. It is bound as "2024-06U" and compared with "<", and
  // since both '-' and 'T' sort before 'U', "2024-06-30T23:59:59.999" is still inside while
  // "2024-07" is not.
  f.local_to = "2024-06";
  // A folder becomes a range from "parent/phone/" up to but without "parent/phone0". '0' is the
  // character right after '/', so the range holds what lies under the folder and leaves out
  // "parent/phone2/a.jpg".
  f.folders = {"Parent/Phone", "ÄB"};
  // The list travels as one JSON text in a single value, so its length does not change the number
  // of parameters. The repeated hash appears once and the smaller one comes first.
  f.only = PhotoFilter::only_of(std::vector<Hash32>{hash_of(0xab), hash_of(0x01), hash_of(0xab)});
  f.outside_person_folders = true;
  f.two_or_more_copies = true;
  std::vector<SqlValue> values;
  const auto conditions = f.where_clauses(true, values);
  const std::vector<std::string> want = {
      "status IN (1, 2)",
      "person IN (?1, ?2)",
      "source_device IN (?3)",
      "COALESCE(capture_ms, 0) >= ?4",
      "COALESCE(capture_ms, 0) <= ?5",
      "(capture_local IS NOT NULL AND capture_local >= ?6)",
      "(capture_local IS NOT NULL AND capture_local < ?7)",
      "(EXISTS (SELECT 1 FROM files f WHERE f.hash = photos.hash AND f.state = 1 AND "
      "lower(f.rel_path) >= ?8 AND "
      "lower(f.rel_path) < ?9) OR EXISTS (SELECT 1 FROM files f WHERE f.hash = photos.hash AND "
      "f.state = 1 AND "
      "lower(f.rel_path) >= ?10 AND lower(f.rel_path) < ?11))",
      "hex(photos.hash) IN (SELECT value FROM json_each(?12))",
      "(EXISTS (SELECT 1 FROM files f WHERE f.hash = photos.hash AND f.state = 1 AND f.area = 6) "
      "AND NOT EXISTS "
      "(SELECT 1 FROM files f WHERE f.hash = photos.hash AND f.state = 1 AND f.area = 1))",
      "(SELECT COUNT(*) FROM files f WHERE f.hash = photos.hash AND f.state = 1 AND f.area IN (1, "
      "6)) >= 2",
  };
  EXPECT_EQ(conditions, want);
  // Ids are bound as raw bytes, not as hex text; the hashes of the only list are the exception.
  const auto blob = [](const auto& id) {
    return SqlValue(std::vector<std::uint8_t>(id.bytes.begin(), id.bytes.end()));
  };
  const std::vector<SqlValue> want_values = {
      blob(person_of(1)),
      blob(person_of(2)),
      blob(device_of(3)),
      std::int64_t{5},
      std::numeric_limits<std::int64_t>::max(),
      std::string("2024-05"),
      std::string("2024-06U"),
      std::string("parent/phone/"),
      std::string("parent/phone0"),
      // Only ASCII letters are lowered, as SQLite's lower() does.
      std::string("Äb/"),
      std::string("Äb0"),
      std::string("[\"00" + repeat("01", 31) + "\",\"00" + repeat("AB", 31) + "\"]"),
  };
  EXPECT_EQ(values.size(), want_values.size());
  // The size check above does not stop the test, so the loop ends at the shorter list to stay
  // within both.
  for (std::size_t k = 0; k < std::min(values.size(), want_values.size()); ++k) {
    EXPECT_EQ(values[k], want_values[k]) << "value " << k + 1;
  }

  // Without a present file the elsewhere flag does not count.
  PhotoFilter gone;
  // Here state 4 counts as present as well as state 1, so a changed file keeps its photo out of
  // this selection. The other file conditions accept state 1 alone.
  gone.without_present_file = true;
  values.clear();
  EXPECT_EQ(
      gone.where_clauses(true, values),
      (std::vector<std::string>{
          "status IN (1, 3)",
          "NOT EXISTS (SELECT 1 FROM files f WHERE f.hash = photos.hash AND f.state IN (1, 4))"}));
  // An empty filter still restricts the status, and it binds no value.
  EXPECT_EQ(PhotoFilter{}.where_clauses(false, values), std::vector<std::string>{"status = 1"});
  EXPECT_TRUE(values.empty());
}

TEST(PhotoFilter, OnlyListIsUpperHexSortedWithoutRepeatsAndShared) {
  const auto list = PhotoFilter::only_of(
      std::vector<Hash32>{hash_of(0xab, 0xff), hash_of(0x0c), hash_of(0xab, 0xff)});
  EXPECT_EQ(*list, (std::vector<std::string>{"00" + repeat("0C", 31), "FF" + repeat("AB", 31)}));
  PhotoFilter a;
  a.only = list;
  const PhotoFilter b = a;
  // Copying a filter copies a pointer to the list, so a long list is not duplicated with it.
  EXPECT_EQ(a.only.get(), b.only.get());
  // An empty list is still a list and selects nothing, as the case "only, empty" shows. A filter
  // whose only member is unset has no such condition.
  EXPECT_TRUE(PhotoFilter::only_of({})->empty());
}

struct FilterCase {
  const char* what;
  PhotoFilter filter;
  bool elsewhere;
  const char* photos;  // the names of the photos selected
};

std::vector<FilterCase> filter_cases() {
  std::vector<FilterCase> cases;
  // Starts from an empty filter and lets the case change just what it is about.
  const auto add = [&](const char* what, bool elsewhere, const char* photos, auto&& set) {
    FilterCase c{what, {}, elsewhere, photos};
    set(c.filter);
    cases.push_back(std::move(c));
  };
  // C is selected although its one file is gone, and J although it has no file: without a file
  // condition the status alone decides.
  add("empty", false, "ABCFGHJ", [](PhotoFilter&) {});
  add("empty with elsewhere", true, "ABCDFGHJ", [](PhotoFilter&) {});
  add("without a present file", false, "CEJ",
      [](PhotoFilter& f) { f.without_present_file = true; });
  add("without a present file ignores elsewhere", true, "CEJ",
      [](PhotoFilter& f) { f.without_present_file = true; });
  // The same month as lower and upper bound gives the whole month: A on the 1st and B in the last
  // millisecond of the 31st.
  add("one local month", true, "AB", [](PhotoFilter& f) { f.local_from = f.local_to = "2024-05"; });
  // G has no local time and drops out, although with the bounds in milliseconds a missing time
  // would count as 0.
  add("local months up to May", false, "ABFHJ", [](PhotoFilter& f) { f.local_to = "2024-05"; });
  // A's path is stored in lower case and still matches. B lies under Phone2 and C's file is gone.
  add("folder in another case", false, "A", [](PhotoFilter& f) { f.folders = {"Parent/Phone"}; });
  add("two folders", false, "ABF", [](PhotoFilter& f) {
    f.folders = {"Parent/Phone", "parent/phone2", "ANNA"};
  });
  // D is on the list too but has status 2, so the list narrows the selection and does not override
  // the status.
  add("only, given twice", false, "A", [](PhotoFilter& f) {
    f.only = PhotoFilter::only_of(
        std::vector<Hash32>{hash_named('A'), hash_named('A'), hash_named('D')});
  });
  add("only, empty", true, "", [](PhotoFilter& f) { f.only = PhotoFilter::only_of({}); });
  add("persons", true, "ABCD", [](PhotoFilter& f) { f.persons = {person_of(1), person_of(2)}; });
  add("devices", false, "B", [](PhotoFilter& f) {
    f.source_devices = {device_of(2), device_of(9)};
  });
  // F is at 0 exactly, G has no time and counts as 0, and H lies before it.
  add("up to time 0", false, "FGH", [](PhotoFilter& f) { f.capture_to_ms = 0; });
  // The bound is one millisecond after D's time.
  add("from May on", false, "ABC", [](PhotoFilter& f) { f.capture_from_ms = 1'714'521'600'000; });
  // G has files elsewhere and none in a person folder. F fails because of "Anna/x.jpg", and H
  // because its file under Albums is not in area 6.
  add("outside person folders", false, "G",
      [](PhotoFilter& f) { f.outside_person_folders = true; });
  add("two or more copies", false, "FG", [](PhotoFilter& f) { f.two_or_more_copies = true; });
  // B fails on the person, C and D on the month, and A passes the five conditions together.
  add("everything at once", true, "A", [](PhotoFilter& f) {
    f.persons = {person_of(1)};
    f.local_from = "2024-05";
    f.local_to = "2024-05";
    f.folders = {"PARENT"};
    f.capture_from_ms = 1;
  });
  return cases;
}

TEST(PhotoFilter, TableOfCasesOnOneLibrary) {
  Library lib;
  for (const auto& c : filter_cases()) {
    SCOPED_TRACE(c.what);
    // The limit of 100 is above the ten photos, so one page holds the whole selection.
    const auto page =
        lib.index.list_photos_filtered(c.filter, std::nullopt, 100, c.elsewhere).value();
    std::vector<Hash32> listed;
    for (const auto& p : page.rows) listed.push_back(p.hash);
    EXPECT_EQ(names_of(listed), c.photos);
    // The totals come from their own sum in the result and are read back into names, so they are
    // checked apart from the listed rows.
    EXPECT_EQ(names_of_bytes(page.totals.bytes), c.photos);
    EXPECT_EQ(page.totals.count, std::string_view(c.photos).size());

    const auto matching = lib.index.hashes_matching(c.filter, 100, c.elsewhere).value();
    // Compared unsorted, so both calls must also return the hashes in the same order.
    EXPECT_EQ(matching.hashes, listed);
    EXPECT_EQ(matching.totals, page.totals);
    // The totals stay those of the whole filter whatever the limit.
    const auto none = lib.index.hashes_matching(c.filter, 0, c.elsewhere).value();
    EXPECT_TRUE(none.hashes.empty());
    EXPECT_EQ(none.totals, page.totals);
  }
}

// Of a photo's copies one is needed and the rest are extra: F has three copies of 32 bytes, so 2
// are extra and take 64 bytes. Copies under Albums are not counted.
TEST(PhotoFilter, ExtraCopies) {
  Library lib;
  const struct {
    char photo;
    PhotoTotals want;
  } cases[] = {
      {'F', {2, 2 * 32}},  // one in a person folder, two elsewhere
      {'G', {2, 2 * 64}},  // three elsewhere, none in a person folder
      {'H', {0, 0}},       // only under "Albums"
      {'A', {0, 0}},       // one copy
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.photo);
    PhotoFilter f;
    f.only = PhotoFilter::only_of(std::vector<Hash32>{hash_named(c.photo)});
    EXPECT_EQ(lib.index.extra_totals(f, false).value(), c.want);
  }
  // The empty filter adds up both photos with extras: 2 + 2 copies and 64 + 128 = 192 bytes.
  EXPECT_EQ(lib.index.extra_totals({}, false).value(), (PhotoTotals{4, 2 * 32 + 2 * 64}));
}

TEST(PhotoFilter, CalendarAndSpots) {
  Library lib;
  // F has capture time 0, G none and H one before 1970: none is counted.
  EXPECT_EQ(lib.index.calendar_filtered({}, false).value(),
            (std::vector<MonthCount>{{"2024-06", 1}, {"2024-05", 2}, {"2023-01", 1}}));
  // The elsewhere flag brings in D and with it the month 2024-04. Months are listed newest first.
  EXPECT_EQ(
      lib.index.calendar_filtered({}, true).value(),
      (std::vector<MonthCount>{{"2024-06", 1}, {"2024-05", 2}, {"2024-04", 1}, {"2023-01", 1}}));
  PhotoFilter person;
  person.persons = {person_of(1)};
  EXPECT_EQ(lib.index.calendar_filtered(person, false).value(),
            (std::vector<MonthCount>{{"2024-06", 1}, {"2024-05", 1}}));

  // J has only a latitude.
  EXPECT_EQ(lib.index.photo_spots(false).value(),
            (std::vector<PhotoSpot>{{hash_named('A'), 1, 2}}));
  auto spots = lib.index.photo_spots(true).value();
  // Sorted here, so the test does not depend on the order in which the spots are returned.
  std::sort(spots.begin(), spots.end(),
            [](const auto& a, const auto& b) { return a.hash < b.hash; });
  EXPECT_EQ(spots, (std::vector<PhotoSpot>{{hash_named('A'), 1, 2}, {hash_named('D'), 3, 4}}));
}

// The largest unsigned 64-bit number does not fit the signed integers that SQLite works with, so
// the limit has to be brought into range before it is bound.
TEST(PhotoFilter, HugeLimitsAreClampedNotRefused) {
  Library lib;
  const auto page = lib.index.list_photos_filtered(
      {}, std::nullopt, std::numeric_limits<std::uint64_t>::max(), false);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  // Seven photos have status 1; the call below with the elsewhere flag also gets D and returns 8.
  EXPECT_EQ(page->rows.size(), 7u);
  EXPECT_EQ(lib.index.hashes_matching({}, std::numeric_limits<std::uint64_t>::max(), true)
                .value()
                .hashes.size(),
            8u);
}

TEST(PhotoFilter, OutsideTextsStayValues) {
  Library lib;
  // Texts that would change the statement if they were spliced into it.
  PhotoFilter f;
  f.folders = {"x') OR 1=1 --"};
  f.local_from = "' OR ''='";
  // No row may come back: had either text become part of the statement, its OR could have made the
  // condition true for the whole table.
  EXPECT_TRUE(lib.index.list_photos_filtered(f, std::nullopt, 10, true).value().rows.empty());
  PhotoFilter only;
  // Built by hand because only_of makes nothing but hex text. The bytes are not valid UTF-8, yet
  // the query must succeed and match no photo.
  only.only = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"\xff\xfe not UTF-8"});
  const auto r = lib.index.hashes_matching(only, 10, true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->totals, PhotoTotals{});
}

// Pages through a random library with random page sizes and compares the
// concatenated pages with the order the test computes itself.
TEST(PhotoFilter, KeyPagingNeitherRepeatsNorSkips) {
  // The values lie close around 0, where a missing time is placed as well, so many photos share a
  // time and the cursor has to tell them apart by hash.
  const std::int64_t kTimes[] = {-86'400'000, -1, 0, 1, 1'000, 1'714'550'400'000};
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    // The generator's sequence is fixed by its seed, so a failing seed gives the same library
    // again.
    std::mt19937 rng(seed);
    Fresh f;
    // From 0 to 119 photos, so an empty library is possible.
    const int n = static_cast<int>(rng() % 120);
    struct Key {
      std::int64_t time;
      Hash32 hash;
    };
    std::vector<Key> want;
    f.exec("BEGIN");
    for (int k = 0; k < n; ++k) {
      PhotoRow row = photo_here({}, 1);
      for (auto& b : row.hash.bytes)
        b = static_cast<std::uint8_t>(rng() % 3);         // many near-equal hashes
      // n stays below 256, so k fits the byte and is different for each row.
      row.hash.bytes[31] = static_cast<std::uint8_t>(k);  // but no two equal
      // The picks 6 and 7 give no time, about a quarter of the photos.
      const auto pick = rng() % 8;
      row.capture_ms = pick < 6 ? std::optional(kTimes[pick]) : std::nullopt;
      row.status = rng() % 5 == 0 ? photo_status::kMissing : photo_status::kHere;
      f.must(f.index.upsert_photo(row));
      // Mirrors what the query does: other statuses are left out and a missing time counts as 0.
      if (row.status == photo_status::kHere) want.push_back({row.capture_ms.value_or(0), row.hash});
    }
    f.exec("COMMIT");
    // Newest first, and within one time the larger hash first. The cursor condition needs this
    // total order; with ties left open a page could repeat or skip rows.
    std::sort(want.begin(), want.end(), [](const Key& a, const Key& b) {
      return a.time != b.time ? a.time > b.time : a.hash > b.hash;
    });

    std::vector<Hash32> got;
    std::optional<PhotoCursor> cursor;
    // A full page holds at least one photo, so n photos need at most n + 1 pages. The bound ends
    // the loop if the cursor ever stops moving.
    for (int guard = 0; guard <= n + 1; ++guard) {
      const std::uint64_t size = 1 + rng() % 9;
      const auto page = f.index.list_photos_filtered({}, cursor, size, false).value();
      // The count covers the whole filter and does not shrink as the cursor moves on.
      EXPECT_EQ(page.totals.count, want.size());
      for (const auto& p : page.rows) got.push_back(p.hash);
      // A short page is the last. If the final photos fill a page exactly, one more empty page
      // follows and ends the loop, so back() below is reached just with rows present.
      if (page.rows.size() < size) break;
      cursor = PhotoCursor::after(page.rows.back());
    }
    // Must stop the test on a mismatch, since the loop below indexes both lists.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k)
      EXPECT_EQ(got[k], want[k].hash) << "position " << k;
  }
}

// The sqlite3 tool's answers to the same statements with the same values.
std::string literal(const SqlValue& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (const auto* t = std::get_if<std::string>(&v)) return "\"'" + *t + "'\"";
  const auto& b = std::get<std::vector<std::uint8_t>>(v);
  std::string hex;
  for (auto x : b) hex += fmt::format("{:02X}", x);
  return "x'" + hex + "'";
}

// Sets the values as ?1, ?2 and so on through a script file, so the tool runs a statement with
// parameters as the index does. The script lies next to the database and is overwritten by the
// next call.
std::string sqlite3_with(const std::filesystem::path& db, const std::vector<SqlValue>& values,
                         std::string_view sql) {
  const auto script = db.parent_path() / "script.sql";
  {
    // The block closes the stream, which writes out the script before the tool reads it.
    std::ofstream out(script);
    for (std::size_t k = 0; k < values.size(); ++k) {
      out << ".parameter set ?" << k + 1 << " " << literal(values[k]) << "\n";
    }
    out << sql << ";\n";
  }
  return test::sqlite3_cli(db, ".read " + script.native());
}

TEST(PhotoFilter, AnswersEqualTheSqliteTool) {
  Library lib;
  const auto totals = lib.index.photo_totals().value();
  EXPECT_EQ(sqlite3_with(lib.path, {std::int64_t{1}},
                         "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM photos WHERE status = ?1"),
            fmt::format("{}|{}", totals.count, totals.bytes));

  PhotoFilter f;
  f.persons = {person_of(1), person_of(2)};
  f.local_to = "2024-05";
  f.folders = {"PARENT"};
  // Written by hand and not taken from where_clauses, so an error in the filter's own values
  // cannot hide on both sides of the comparison.
  const std::vector<SqlValue> values = {std::vector<std::uint8_t>(16, 1),
                                        std::vector<std::uint8_t>(16, 2), std::string("2024-05U"),
                                        std::string("parent/"), std::string("parent0")};
  const std::string where =
      "status IN (1, 2) AND person IN (?1, ?2) AND (capture_local IS NOT NULL AND capture_local < "
      "?3) AND "
      "(EXISTS (SELECT 1 FROM files f WHERE f.hash = photos.hash AND f.state = 1 AND "
      "lower(f.rel_path) >= ?4 AND "
      "lower(f.rel_path) < ?5))";

  // The page holds one row, yet the totals count both matches, A and B. C has its file gone and
  // lies in June, and D has no file.
  const auto page = lib.index.list_photos_filtered(f, std::nullopt, 1, true).value();
  EXPECT_EQ(sqlite3_with(lib.path, values,
                         "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM photos WHERE " + where),
            fmt::format("{}|{}", page.totals.count, page.totals.bytes));
  EXPECT_EQ(page.totals.count, 2u);

  // The second page, after the first one's last photo.
  ASSERT_EQ(page.rows.size(), 1u);
  // Newest first puts B on the first page, so the next page starts after it and holds A.
  const auto cursor = PhotoCursor::after(page.rows[0]);
  const auto next = lib.index.list_photos_filtered(f, cursor, 5, true).value();
  auto with_cursor = values;
  // The cursor's time and hash become ?6 and ?7, following the five values of the filter.
  with_cursor.emplace_back(cursor.capture_ms);
  with_cursor.emplace_back(
      std::vector<std::uint8_t>(cursor.hash.bytes.begin(), cursor.hash.bytes.end()));
  std::string ours;
  for (const auto& p : next.rows) {
    // Upper-case hex and the '|' separator match the tool's output for hex(hash) and size.
    ours +=
        (ours.empty() ? "" : "\n") + fmt::format("{:02X}|{}", fmt::join(p.hash.bytes, ""), p.size);
  }
  EXPECT_EQ(
      sqlite3_with(
          lib.path, with_cursor,
          "SELECT hex(hash), size FROM photos WHERE " + where +
              " AND (COALESCE(capture_ms, 0) < ?6 OR (COALESCE(capture_ms, 0) = ?6 AND hash < ?7)) "
              "ORDER BY COALESCE(capture_ms, 0) DESC, hash DESC LIMIT 5"),
      ours);
  // Two empty answers would also be equal, so this makes sure that something was compared.
  EXPECT_FALSE(ours.empty());

  std::string calendar;
  const auto months = lib.index.calendar_filtered(f, true).value();
  for (const auto& m : months) {
    calendar += (calendar.empty() ? "" : "\n") + fmt::format("{}|{}", m.month, m.count);
  }
  EXPECT_EQ(
      sqlite3_with(lib.path, values,
                   "SELECT substr(capture_local, 1, 7) AS m, COUNT(*) FROM photos WHERE " + where +
                       " AND capture_local IS NOT NULL AND COALESCE(capture_ms, 0) > 0 GROUP BY m "
                       "ORDER BY m DESC"),
      calendar);
  EXPECT_FALSE(calendar.empty());
}

}  // namespace
}  // namespace qor_library::index::photo_filter_test
