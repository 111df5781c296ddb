/*
 * Checks how the library lists photos: page sizes, cursors, totals, bounds, filters, and which
 * previews and originals count as here. A test puts rows in through the fixture, asks
 * `lib->photos` and compares the hashes in listing order, newest capture time first. The cursor of
 * one answer goes into the next query, so the paging tests walk a list by feeding answers back.
 * The preview tests change real files and depend on order: a file must settle before a page looks
 * at it, and is spoilt after that. The last tests cover a viewer library and the extensions of
 * cached originals.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "qor/library/core/pages.hpp"
#include "qor/library/core/viewer_cache.hpp"
#include "reads_fixture.hpp"

namespace photos_test {

using namespace library_test;
using library_test::reads::hash_of;

namespace {

// The number goes into the first two bytes, high byte first, so hashes sort as their numbers do:
// 600 is 0x0258 and gives 02 58 11 11 and so on. Numbers 256 apart differ in the first byte, which
// the preview tests use to spread photos over sub-folders. Two bytes hold numbers up to 65,535.
Hash32 numbered(int i) {
  Hash32 h;
  h.bytes.fill(0x11);
  h.bytes[0] = static_cast<std::uint8_t>(i >> 8);
  h.bytes[1] = static_cast<std::uint8_t>(i & 0xff);
  return h;
}

std::vector<Hash32> hashes_of(const PhotoPage& page) {
  std::vector<Hash32> out;
  for (const auto& item : page.items) out.push_back(item.row.hash);
  return out;
}

// Without a limit the query leaves the page size to the library; without a cursor it starts at the
// head of the list.
PhotoQuery with_limit(std::optional<std::uint64_t> limit,
                      std::optional<std::string> cursor = std::nullopt) {
  PhotoQuery q;
  q.limit = limit;
  q.cursor = std::move(cursor);
  return q;
}

}  // namespace

// Row i is captured at i * 1000 ms, so numbered(600) is the newest and heads a page of whatever
// size.
TEST_F(ReadsTest, PageSizesCursorsAndTotalsThatIgnoreTheCursor) {
  std::vector<ix::PhotoRow> rows;
  for (int i = 1; i <= 600; ++i)
    rows.push_back(photo_row(numbered(i), i * 1000, ix::photo_status::kHere, 10 + i));
  // Photos not here are neither listed nor counted.
  rows.push_back(photo_row(numbered(700), 1, ix::photo_status::kMissing));
  rows.push_back(photo_row(numbered(701), 1, ix::photo_status::kDeletedHere));
  add_photos(rows);
  // Row i holds 10 + i bytes: 600 * 10 + 600 * 601 / 2 = 6,000 + 180,300 = 186,300. The missing
  // and the deleted photo must add nothing to this sum.
  const std::uint64_t bytes = 600 * 10 + 600 * 601 / 2;

  // No limit means 100. A limit outside 1 to 500 is pulled to the nearer end and not refused: 0
  // gives one photo, 1000 gives 500.
  for (const auto& [limit, size] :
       std::vector<std::pair<std::optional<std::uint64_t>, std::size_t>>{
           {std::nullopt, 100}, {0, 1}, {1, 1}, {500, 500}, {1000, 500}}) {
    auto page = lib->photos(with_limit(limit));
    ASSERT_TRUE(page.has_value()) << page.error().debug();
    EXPECT_EQ(page->items.size(), size);
    EXPECT_TRUE(page->next_cursor.has_value());
    EXPECT_EQ(page->items.front().row.hash, numbered(600));
  }

  // Exactly a page left: a cursor, then an empty page without one. Every
  // page answers the totals of the whole list.
  std::vector<Hash32> seen;
  std::optional<std::string> cursor;
  // Three pages of 200 use up the 600 rows exactly. The third page is full, so it still hands out
  // a cursor although nothing follows it.
  for (int n = 0; n < 3; ++n) {
    auto page = lib->photos(with_limit(200, cursor));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->items.size(), 200u);
    EXPECT_EQ(page->total, 600u);
    EXPECT_EQ(page->total_bytes, bytes);
    ASSERT_TRUE(page->next_cursor.has_value());
    // The cursor names the last photo shown by capture time and hash. The first page runs from 600
    // down to 401, so its cursor holds 401000 and the hash of 401.
    EXPECT_EQ(*page->next_cursor, cursor_text({page->items.back().row.capture_ms.value(),
                                               page->items.back().row.hash}));
    cursor = page->next_cursor;
    for (auto& h : hashes_of(*page)) seen.push_back(h);
  }
  auto last = lib->photos(with_limit(200, cursor));
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->items.empty());
  EXPECT_FALSE(last->next_cursor.has_value());
  EXPECT_EQ(last->total, 600u);
  EXPECT_EQ(last->total_bytes, bytes);
  ASSERT_EQ(seen.size(), 600u);
  // Position 0 must be photo 600 and position 599 photo 1, so no photo is skipped or repeated
  // where two pages meet.
  for (int i = 0; i < 600; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], numbered(600 - i));
}

// With no rows there is no last photo to build a cursor from, and the sum of bytes must come out
// as 0.
TEST_F(ReadsTest, EmptyLibraryAnswersAnEmptyPage) {
  auto page = lib->photos({});
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->items.empty());
  EXPECT_FALSE(page->next_cursor.has_value());
  EXPECT_EQ(page->total, 0u);
  EXPECT_EQ(page->total_bytes, 0u);
}

// The order is capture time downwards, then hash downwards among equal times: 0x30 comes before
// 0x20 at 3000 ms. A photo without a time takes the place of time 0, after the dated ones since
// 1970 and before those from earlier.
TEST_F(ReadsTest, UndatedPhotosSortAsTimeZeroAndPagesCrossTheEpoch) {
  const Hash32 newest = hash_of(0x10), tie_high = hash_of(0x30), tie_low = hash_of(0x20),
               undated = hash_of(0x40), before = hash_of(0x50), long_before = hash_of(0x60);
  add_photos({photo_row(newest, 5000), photo_row(tie_low, 3000), photo_row(tie_high, 3000),
              photo_row(undated, std::nullopt), photo_row(before, -86'400'000),
              photo_row(long_before, -90'000'000)});
  const std::vector<Hash32> order = {newest, tie_high, tie_low, undated, before, long_before};

  // One photo a page: each cursor, the negative ones too, reads back.
  std::vector<Hash32> seen;
  std::vector<std::string> cursors;
  std::optional<std::string> cursor;
  // Six photos give six full pages of one, each with a cursor; the seventh page is empty and ends
  // the loop.
  for (;;) {
    auto page = lib->photos(with_limit(1, cursor));
    ASSERT_TRUE(page.has_value()) << page.error().debug();
    EXPECT_EQ(page->total, 6u);
    if (page->items.empty()) {
      EXPECT_FALSE(page->next_cursor.has_value());
      break;
    }
    seen.push_back(page->items[0].row.hash);
    ASSERT_TRUE(page->next_cursor.has_value());
    cursor = page->next_cursor;
    cursors.push_back(*cursor);
    // Keeps the loop finite: a cursor that did not move on would bring the same photo back without
    // end.
    ASSERT_LE(seen.size(), order.size());
  }
  EXPECT_EQ(seen, order);
  // This cursor stops between the two photos taken at 3000 ms. The time alone could not tell that
  // tie_high was shown and tie_low was not; the hash does.
  EXPECT_EQ(cursors[1], "3000-" + tie_high.text());
  EXPECT_EQ(cursors[3], "0-" + undated.text());
  // A negative time puts a dash at the front, so the dash that parts time and hash is the second
  // one here.
  EXPECT_EQ(cursors[4], "-86400000-" + before.text());

  // A page that is not full carries no cursor.
  auto page = lib->photos(with_limit(4, cursors[1]));
  // Four photos lie behind cursors[1]. A limit of 4 fills the page and yields a cursor; a limit of
  // 5 leaves it one short and yields none.
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(hashes_of(*page), (std::vector<Hash32>{tie_low, undated, before, long_before}));
  EXPECT_TRUE(page->next_cursor.has_value());
  page = lib->photos(with_limit(5, cursors[1]));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->items.size(), 4u);
  EXPECT_FALSE(page->next_cursor.has_value());
}

TEST_F(ReadsTest, BadCursorIsRefusedBeforeAnythingIsRead) {
  add_photo(photo_row(hash_of(1), 1000));
  // 64 hex digits make a well-formed hash, so where `h` is used whole, the part before the dash is
  // what gets the cursor refused.
  const std::string h(64, 'a');
  // The cases are no dash, no number, a sign without digits, a letter after the digits, no hash, a
  // hash of 63 digits, a hash with a letter that is not hex, and a number too large for 64 bits.
  for (const std::string& bad : {std::string("no-dash-here"), std::string("12"), "-" + h, "+-" + h,
                                 "1x-" + h, std::string("5-"), "5-" + h.substr(1),
                                 "5-" + h.substr(1) + "g", "99999999999999999999-" + h}) {
    SCOPED_TRACE(bad);
    PhotoQuery q;
    q.cursor = bad;
    auto page = lib->photos(q);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().code(), "invalid");
    EXPECT_EQ(page.error().message(), "invalid: cursor");
  }
  // No read handle was taken and the gate waits for a page.
  EXPECT_EQ(lib->reader_counts().idle, 0u);
  EXPECT_FALSE(lib->gate()->is_open());

  // The same call with a good query takes a read handle, leaves it idle in the pool and opens the
  // gate, which shows that the zero counts above came from the refusal.
  ASSERT_TRUE(lib->photos({}).has_value());
  EXPECT_EQ(lib->reader_counts().idle, 1u);
  EXPECT_TRUE(lib->gate()->is_open());
}

TEST_F(ReadsTest, DateAndTimeBounds) {
  // Capture time and local time are set apart from each other and deliberately disagree: photo 1
  // has 1000 ms, a second after the epoch, but a local date in 2024. A bound applied to the wrong
  // one of the two gives a different list.
  const auto at = [](std::uint8_t n, std::optional<std::int64_t> ms,
                     std::optional<std::string> local) {
    auto row = photo_row(hash_of(n), ms);
    row.capture_local = std::move(local);
    return row;
  };
  add_photos({at(1, 1000, "2024-05-04T12:00:00.000"), at(2, 2000, "2024-05-05T00:00:00.000"),
              at(3, 3000, "2024-05-05T23:59:59.000"), at(4, 4000, "2024-05-06T00:00:00.000"),
              at(5, std::nullopt, std::nullopt), at(6, -2000, "1969-12-31T23:59:58.000"),
              at(7, -500, "1969-12-31T23:59:59.500")});
  struct Case {
    const char* what;
    std::function<void(PhotoQuery&)> set;
    std::vector<std::uint8_t> want;
  };
  // Date bounds go by the local time and take in whole days, so 23:59:59 on the 5th is within "to
  // the 5th" and midnight of the 6th is not. Photo 5 has no local time and passes no date bound.
  // Bounds in milliseconds count it as 0, so it is within "from -1000" and "up to 0".
  const std::vector<Case> cases = {
      {"to the 5th takes in its last second",
       [](PhotoQuery& q) { q.to_date = "2024-05-05"; },
       {3, 2, 1, 7, 6}},
      {"from and to the 5th",
       [](PhotoQuery& q) { q.from_date = q.to_date = "2024-05-05"; },
       {3, 2}},
      {"from the 5th", [](PhotoQuery& q) { q.from_date = "2024-05-05"; }, {4, 3, 2}},
      {"from a time before 1970", [](PhotoQuery& q) { q.from_ms = -1000; }, {4, 3, 2, 1, 5, 7}},
      {"up to a time before 1970", [](PhotoQuery& q) { q.to_ms = -1000; }, {6}},
      {"up to 0 takes in undated photos", [](PhotoQuery& q) { q.to_ms = 0; }, {5, 7, 6}},
      {"a span",
       [](PhotoQuery& q) {
         // Both ends belong to the span: the photos at exactly 2000 and 3000 ms are listed.
         q.from_ms = 2000;
         q.to_ms = 3000;
       },
       {3, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PhotoQuery q;
    c.set(q);
    auto page = lib->photos(q);
    ASSERT_TRUE(page.has_value()) << page.error().debug();
    std::vector<Hash32> want;
    for (auto n : c.want) want.push_back(hash_of(n));
    EXPECT_EQ(hashes_of(*page), want);
    // The total follows the filter, unlike the cursor, which leaves it alone.
    EXPECT_EQ(page->total, want.size());
  }
}

// Each photo has one good size and one bad one, the other way round for the second photo, so a
// finding about one size must not spill over to the other.
TEST_F(ReadsTest, PreviewsListOnlyWholeFiles) {
  const Hash32 a = hash_of(1), b = hash_of(2);
  add_photos({photo_row(a, 2000), photo_row(b, 1000)});
  add_preview(a, 320);
  add_preview(a, 1600, PreviewFile::kCut);
  add_preview(b, 320, PreviewFile::kNone);
  add_preview(b, 1600);
  auto page = lib->photos({});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].previews, std::vector<std::uint32_t>{320});
  EXPECT_EQ(page->items[1].previews, std::vector<std::uint32_t>{1600});
  EXPECT_TRUE(page->items[0].original_here);
}

TEST_F(ReadsTest, PreviewsOfAPageAcrossTheirFolders) {
  // Photos whose previews lie in different sub-folders, two sharing one,
  // more than one look-up statement takes, and a sub-folder that is gone.
  std::vector<ix::PhotoRow> rows;
  // The number is (i % 3) * 256 + i: photo 1 gets 257, bytes 01 01, and photo 2 gets 514, bytes 02
  // 02. The first byte cycles through three values while the second stays unique. Capture times
  // fall by 1 ms, so item i of the page is rows[i].
  for (int i = 0; i < 70; ++i) rows.push_back(photo_row(numbered(i % 3 * 256 + i), 5000 - i));
  add_photos(rows);
  for (int i = 0; i < 70; ++i) {
    // Photo 0 gets both sizes, photo 4 just the large one, photo 7 just the small one and photo 9
    // neither, so every combination occurs.
    if (i % 5 != 4) add_preview(rows[static_cast<std::size_t>(i)].hash, 320);
    if (i % 2 == 0) add_preview(rows[static_cast<std::size_t>(i)].hash, 1600);
  }
  // Photos 7 and 9 are odd and have no good large preview from the loop, so these two bad ones
  // must leave the expected lists as they are.
  add_preview(rows[7].hash, 1600, PreviewFile::kCut);
  add_preview(rows[9].hash, 1600, PreviewFile::kNone);
  const Hash32 gone = hash_of(0xEE);
  add_photo(photo_row(gone, 10));
  add_preview(gone, 320);
  // The folder goes after the preview was added. Its photo must come back with an empty list, and
  // the page must not fail. With capture time 10 it is the last item, number 70.
  fs::remove_all(qor_media::previews::preview_path(paths.previews, gone, 320).parent_path());

  auto page = lib->photos(with_limit(100));
  ASSERT_TRUE(page.has_value()) << page.error().debug();
  ASSERT_EQ(page->items.size(), 71u);
  for (int i = 0; i < 70; ++i) {
    std::vector<std::uint32_t> want;
    if (i % 5 != 4) want.push_back(320);
    if (i % 2 == 0) want.push_back(1600);
    EXPECT_EQ(page->items[static_cast<std::size_t>(i)].previews, want) << i;
  }
  EXPECT_TRUE(page->items[70].previews.empty());

  // The same items when asked by hash, in the asked order.
  const Hash32 asked[] = {rows[9].hash, gone, rows[7].hash, rows[0].hash, rows[9].hash};
  // A hash asked twice is answered twice: rows[9] stands first and last, and five hashes give five
  // items.
  auto items = lib->photo_items(asked);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 5u);
  EXPECT_EQ((*items)[0], page->items[9]);
  EXPECT_EQ((*items)[1], page->items[70]);
  EXPECT_EQ((*items)[2], page->items[7]);
  EXPECT_EQ((*items)[3], page->items[0]);
  EXPECT_EQ((*items)[4], page->items[9]);
  EXPECT_EQ(
      lib->with_index([&](ix::Index& i) { return lib->previews_of(i, rows[7].hash); }).value(),
      std::vector<std::uint32_t>{320});
}

// The kernel dates changes by a coarse clock; a page remembers a file as
// whole only when it was last changed before the page began.
void wait_a_tick_after(const fs::path& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Goes on until the clock is strictly later than the change time. Equal is not enough, because
  // another change within the same tick would get the same stamp and could not be told apart.
  // Change time is used since `utimensat` can set the write time back but not this one.
  for (timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                       (now.tv_sec < st.st_ctim.tv_sec ||
                        (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec));)
    std::this_thread::yield();
}

// The same bytes but the end marker: as many as a whole file, not whole.
const std::string kWholeBytes = "\xFF\xD8\xFF\xE0 jpeg \xFF\xD9";
// FF D9 ends a JPEG and FF D0 does not. Both strings are 12 bytes long and differ in the last byte
// alone, so neither size nor opening bytes give the change away.
const std::string kUnendedBytes = "\xFF\xD8\xFF\xE0 jpeg \xFF\xD0";

// Writes `bytes` over the file in place and puts its write time back, so
// that only its change time tells.
void overwrite_keeping_write_time(const fs::path& path, const std::string& bytes) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  {
    // Opening for reading and writing keeps the old content and the same inode; opening for
    // writing alone would cut the file to nothing first. The new bytes must be as many as the old,
    // or a tail of the old ones stays. The inner block closes the stream before the times are put
    // back, as a later flush would date the file anew.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(ReadsTest, APreviewSpoiltAfterAPageFoundItWholeIsLeftOutOfTheNext) {
  // Each case spoils the large preview of one photo after a page (or the
  // upkeep's pass) found it whole, and the next page must leave it out.
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> spoils = {
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 6); }},
      {"end marker overwritten, same size and write time",
       [](const fs::path& p) { overwrite_keeping_write_time(p, kUnendedBytes); }},
      {"replaced by a new file of the same size and write time",
       [](const fs::path& p) {
         // Size and write time are copied from the old file, while the rename brings in another
         // inode under the same name. The new file is made in the same folder, so the rename stays
         // within one file system.
         struct stat st {};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         const fs::path next = p.string() + ".new";
         std::ofstream(next, std::ios::binary) << kUnendedBytes;
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, next.c_str(), times, 0), 0);
         fs::rename(next, p);
       }},
      {"removed", [](const fs::path& p) { fs::remove(p); }},
      {"a folder in its place",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       }},
  };
  std::vector<ix::PhotoRow> rows;
  // Steps of 300 give the first bytes 0 to 4, a different one for each photo, and falling capture
  // times keep page items in the order of `rows` and `spoils`.
  for (std::size_t i = 0; i < spoils.size(); ++i)
    rows.push_back(photo_row(numbered(static_cast<int>(i) * 300), 5000 - static_cast<int>(i)));
  add_photos(rows);
  for (const auto& row : rows) {
    add_preview(row.hash, 320);
    add_preview(row.hash, 1600);
  }
  const auto large = [&](std::size_t i) {
    return qor_media::previews::preview_path(paths.previews, rows[i].hash, 1600);
  };
  const std::vector<std::uint32_t> both = {320, 1600}, small = {320};
  for (bool by_pass : {false, true}) {
    SCOPED_TRACE(by_pass ? "remembered by the upkeep's pass" : "remembered by a page");
    // Without the wait a freshly written file might not be remembered, and the spoiling would then
    // be found by an ordinary look at the file, leaving the remembered state untested.
    for (std::size_t i = 0; i < rows.size(); ++i) wait_a_tick_after(large(i));
    // In the second round this pass looks at the files before a page does.
    if (by_pass) lib->forget_previews_without_files();
    // The first page can fill the memory and the second can answer from it; both must give the
    // same lists.
    for (int twice = 0; twice < 2; ++twice) {
      auto page = lib->photos(with_limit(100));
      ASSERT_TRUE(page.has_value());
      ASSERT_EQ(page->items.size(), rows.size());
      for (const auto& item : page->items) EXPECT_EQ(item.previews, both);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) spoils[i].second(large(i));
    auto page = lib->photos(with_limit(100));
    ASSERT_TRUE(page.has_value());
    for (std::size_t i = 0; i < rows.size(); ++i)
      EXPECT_EQ(page->items[i].previews, small) << spoils[i].first;
    // Asking by hash must notice the change as well. Photo 1 is the one overwritten in place,
    // where size, write time and inode all stay the same.
    auto items = lib->photo_items(std::vector<Hash32>{rows[1].hash});
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ(items->at(0).previews, small);

    // Made whole again, each is listed again.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::error_code ec;
      // Clears whatever the spoiling left, the empty folder included, which could not be opened as
      // a file. The error code keeps an already removed file from throwing.
      fs::remove(large(i), ec);
      std::ofstream(large(i), std::ios::binary) << kWholeBytes;
    }
    page = lib->photos(with_limit(100));
    ASSERT_TRUE(page.has_value());
    for (std::size_t i = 0; i < rows.size(); ++i)
      EXPECT_EQ(page->items[i].previews, both) << spoils[i].first;
  }
}

TEST_F(ReadsTest, FiltersOfTheQueryReachTheIndex) {
  const Hash32 a = hash_of(1), b = hash_of(2), c = hash_of(3), d = hash_of(4);
  auto ra = photo_row(a, 4000), rb = photo_row(b, 3000), rc = photo_row(c, 2000),
       rd = photo_row(d, 1000);
  ra.person = qor_record::ids::PersonId{};
  rb.source_device = device(7);
  add_photos({ra, rb, rc, rd});
  // The files decide three of the filters. Photo b has one file in the library and one elsewhere,
  // so it is a duplicate but not outside; c has its one file elsewhere and is outside; the one
  // file of d is gone, which makes it missing and keeps it out of the folder's list.
  add_file(a, "Anna/Phone/a.jpg");
  add_file(b, "Anna/Phone/b.jpg");
  add_file(b, "Stuff/b.jpg", ix::file_state::kPresent, ix::file_area::kElsewhere);
  add_file(c, "Loose/c.jpg", ix::file_state::kPresent, ix::file_area::kElsewhere);
  add_file(d, "Anna/Phone/d.jpg", ix::file_state::kGone);
  struct Case {
    const char* what;
    std::function<void(PhotoQuery&)> set;
    std::vector<Hash32> want;
  };
  const std::vector<Case> cases = {
      {"persons", [&](PhotoQuery& q) { q.persons = {qor_record::ids::PersonId{}}; }, {a}},
      {"devices", [&](PhotoQuery& q) { q.devices = {device(7)}; }, {b}},
      {"folders", [&](PhotoQuery& q) { q.folders = {"anna/PHONE"}; }, {a, b}},
      {"only",
       [&](PhotoQuery& q) {
         // Order and repeats in the given hashes do not matter: d, a, d lists a and d once each,
         // newest first.
         q.only = ix::PhotoFilter::only_of(std::vector<Hash32>{d, a, d});
       },
       {a, d}},
      {"missing", [&](PhotoQuery& q) { q.missing = true; }, {d}},
      {"outside", [&](PhotoQuery& q) { q.outside = true; }, {c}},
      {"duplicates", [&](PhotoQuery& q) { q.duplicates = true; }, {b}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    PhotoQuery q;
    k.set(q);
    auto page = lib->photos(q);
    ASSERT_TRUE(page.has_value()) << page.error().debug();
    EXPECT_EQ(hashes_of(*page), k.want);
  }
}

// A photo with status kElsewhere is left out here, whereas the viewer library below lists it.
TEST_F(ReadsTest, PhotosHeldElsewhereAreNotListedOnAPhotoHome) {
  add_photos(
      {photo_row(hash_of(1), 2000), photo_row(hash_of(2), 1000, ix::photo_status::kElsewhere)});
  auto page = lib->photos({});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(hashes_of(*page), std::vector<Hash32>{hash_of(1)});
}

// Four photos are listed and the missing one appears when asked for. An original counts as here
// through a file entry, as for `here` and `copy`, or through a file in the cache, as for `cached`;
// `away` has neither.
TEST_F(ViewerReadsTest, CatalogueIsListedUnlessMissingIsAskedAndOriginalsAreFound) {
  const Hash32 here = hash_of(1), cached = hash_of(2), copy = hash_of(3), away = hash_of(4),
               lost = hash_of(5);
  auto cached_row = photo_row(cached, 4000, ix::photo_status::kElsewhere);
  cached_row.original_name = "Beach.HEIC";
  add_photos({photo_row(here, 5000), cached_row,
              photo_row(copy, 3000, ix::photo_status::kElsewhere),
              photo_row(away, 2000, ix::photo_status::kElsewhere),
              photo_row(lost, 1000, ix::photo_status::kMissing)});
  add_file(copy, "Anna/copy.jpg");
  add_file(here, "Anna/here.jpg");
  put_file(lib->cache_path(cached, "Beach.HEIC"));
  // The cache path is built from the hash and the original name: the sub-folder is the first byte
  // in hex, 02, and the extension is put in lower case.
  EXPECT_EQ(lib->cache_path(cached, "Beach.HEIC"),
            paths.cache / "originals" / "02" / (cached.text() + ".heic"));

  auto page = lib->photos({});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(hashes_of(*page), (std::vector<Hash32>{here, cached, copy, away}));
  EXPECT_EQ(page->total, 4u);
  std::vector<bool> here_flags;
  for (const auto& item : page->items) here_flags.push_back(item.original_here);
  EXPECT_EQ(here_flags, (std::vector<bool>{true, true, true, false}));

  PhotoQuery missing;
  missing.missing = true;
  page = lib->photos(missing);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(hashes_of(*page), std::vector<Hash32>{lost});
  EXPECT_FALSE(page->items[0].original_here);
}

TEST(ViewerCache, Extension) {
  using qor_library::core::viewer::cache_ext;
  // The extension runs from the last dot, in lower case, and may have up to 16 letters or digits:
  // 16 digits pass and 17 give nothing. A space, a slash or a letter outside ASCII also gives
  // nothing. A leading dot counts, so ".hidden" is all extension, unlike with
  // `std::filesystem::path`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"IMG_1.JPG", ".jpg"},
      {"a.b.HeIc", ".heic"},
      {"noext", ""},
      {"trailing.", ""},
      {"x.1234567890123456", ".1234567890123456"},
      {"x.12345678901234567", ""},
      {"x.jp g", ""},
      {"x.jpé", ""},
      {".hidden", ".hidden"},
      {"dir.d/x", ""},
      {"", ""},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(cache_ext(name), ext) << name;
}

}  // namespace photos_test
