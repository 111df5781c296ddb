/*
 * Checks the counts and sums that a library reads from its index: calendar months, globe spots,
 * device and camera folder totals, hashes of a selection and bytes of chosen photos. The tests
 * insert rows whose dates, places, sizes and statuses differ in one respect at a time, then
 * compare the whole answer. Photos with a status other than kHere are mixed in to show which reads
 * leave them out, and a viewer library shows where catalogue photos count after all. One test has
 * the sqlite3 tool work out the same totals from the same index file.
 */
#include "qor/testkit/command.hpp"
#include "reads_fixture.hpp"

namespace totals_test {

using namespace library_test;
using library_test::reads::hash_of;

namespace {

// The instant and the local time are set separately, so a row can have one without the other.
ix::PhotoRow dated(std::uint8_t n, std::optional<std::int64_t> ms, std::optional<std::string> local,
                   std::uint8_t status = ix::photo_status::kHere) {
  auto row = photo_row(hash_of(n), ms, status);
  row.capture_local = std::move(local);
  return row;
}

// Latitude and longitude are separate optionals, so a row can hold half a place. The 1000 is the
// capture time, equal for all such rows.
ix::PhotoRow placed(std::uint8_t n, std::optional<std::int64_t> lat,
                    std::optional<std::int64_t> lon,
                    std::uint8_t status = ix::photo_status::kHere) {
  auto row = photo_row(hash_of(n), 1000, status);
  row.lat_e7 = lat;
  row.lon_e7 = lon;
  return row;
}

}  // namespace

TEST_F(ReadsTest, CalendarLeavesOutUndatedAndOldPhotosThatTotalsCount) {
  // Four ways to miss the calendar: an instant before 1970, no date at all, an instant of exactly
  // 0, and an instant without a local time. All four still count in photo_totals.
  add_photos({dated(1, -1000, "1969-12-31T23:59:59.000"), dated(2, std::nullopt, std::nullopt),
              dated(3, 0, "1970-01-01T00:00:00.000"), dated(4, 5000, std::nullopt)});
  auto calendar = lib->calendar_of({});
  ASSERT_TRUE(calendar.has_value());
  EXPECT_TRUE(calendar->empty());
  EXPECT_EQ(lib->photo_totals().value().count, 4u);

  // The month of the local time counts, whatever the zone: both were taken
  // at the same instant.
  add_photos(
      {dated(5, 1'717'200'000'000, "2024-05-31T23:00:00.000"),
       dated(6, 1'717'200'000'000, "2024-06-01T01:00:00.000"),
       dated(7, 1'717'300'000'000, "2024-06-02T10:00:00.000"),
       dated(8, 1'717'300'000'000, "2024-06-02T10:00:00.000", ix::photo_status::kElsewhere)});
  // Photo 5 falls in May and photos 6 and 7 in June, although 5 and 6 share one instant. Photo 8
  // is elsewhere and adds nothing. The newest month comes first.
  calendar = lib->calendar_of({});
  ASSERT_TRUE(calendar.has_value());
  EXPECT_EQ(*calendar, (std::vector<ix::MonthCount>{{"2024-06", 2}, {"2024-05", 1}}));

  // The start date leaves photo 7 alone in June. The unusable cursor and the limit of 0 show that
  // the calendar ignores both.
  PhotoQuery june;
  june.from_date = "2024-06-02";
  june.cursor = "not a cursor";
  june.limit = 0;
  calendar = lib->calendar_of(june);
  ASSERT_TRUE(calendar.has_value());
  EXPECT_EQ(*calendar, (std::vector<ix::MonthCount>{{"2024-06", 1}}));
}

TEST_F(ReadsTest, SpotsDevicesHeicAndTheViewerRule) {
  auto phone = placed(1, 100, 200);
  phone.source_device = device(5);
  phone.received_ms = 10;
  auto later = placed(2, std::nullopt, 300);
  later.source_device = device(5);
  later.received_ms = 30;
  later.mime = "image/heic";
  auto heif = placed(3, 1, std::nullopt);
  heif.mime = "image/heif";
  heif.source_device = device(6);
  heif.received_ms = 20;
  auto elsewhere = placed(4, 7, 8, ix::photo_status::kElsewhere);
  elsewhere.source_device = device(6);
  elsewhere.mime = "image/heic";
  auto missing = placed(5, 9, 9, ix::photo_status::kMissing);
  missing.source_device = device(6);
  add_photos({phone, later, heif, elsewhere, missing});

  // Just photo 1 is here with both coordinates. Photos 4 and 5 have both too, but one is elsewhere
  // and the other missing.
  EXPECT_EQ(lib->photo_spots().value(), (std::vector<ix::PhotoSpot>{{hash_of(1), 100, 200}}));
  auto totals = lib->device_totals().value();
  // Sorted by device first, so the test does not depend on the order of the answer.
  std::sort(totals.begin(), totals.end(),
            [](const auto& a, const auto& b) { return a.device < b.device; });
  // Device 5 has two photos here, the latest received at 30. Device 6 has three rows, but the
  // elsewhere and the missing one do not count, which leaves 1 and 20.
  EXPECT_EQ(totals, (std::vector<ix::DeviceTotal>{{device(5), 2, 30}, {device(6), 1, 20}}));
  // Two photos here have the types image/heic and image/heif, yet the count is 1. The image/heic
  // photo elsewhere is left out as well.
  EXPECT_EQ(lib->heic_photos().value(), 1u);
  // Three photos are here, and with the fixture's default size of 1000 bytes they add up to 3000.
  EXPECT_EQ(lib->photo_totals().value(), (ix::PhotoTotals{3, 3000}));
}

// On a viewer a photo that is elsewhere appears among the spots, in the calendar and in
// photo_hashes, while the totals, the HEIC count and the device totals still take in photos here
// only.
TEST_F(ViewerReadsTest, CatalogueCountsOnTheCalendarAndTheGlobeOnly) {
  auto here = placed(1, 100, 200);
  here.capture_local = "2024-05-01T10:00:00.000";
  here.source_device = device(5);
  auto kept = placed(2, 300, 400, ix::photo_status::kElsewhere);
  kept.capture_local = "2024-06-01T10:00:00.000";
  kept.source_device = device(5);
  kept.mime = "image/heic";
  add_photos({here, kept});

  auto spots = lib->photo_spots().value();
  std::sort(spots.begin(), spots.end(),
            [](const auto& a, const auto& b) { return a.hash < b.hash; });
  EXPECT_EQ(spots, (std::vector<ix::PhotoSpot>{{hash_of(1), 100, 200}, {hash_of(2), 300, 400}}));
  EXPECT_EQ(lib->calendar_of({}).value(),
            (std::vector<ix::MonthCount>{{"2024-06", 1}, {"2024-05", 1}}));
  EXPECT_EQ(lib->photo_hashes({}, 10).value().totals.count, 2u);
  EXPECT_EQ(lib->photo_totals().value().count, 1u);
  EXPECT_EQ(lib->heic_photos().value(), 0u);
  EXPECT_EQ(lib->device_totals().value(),
            (std::vector<ix::DeviceTotal>{{device(5), 1, here.received_ms}}));
}

TEST_F(ReadsTest, HashesOfASelectionAreCutAfterTheirTotals) {
  std::vector<ix::PhotoRow> rows;
  // Photo n is taken at n * 1000 and has n bytes, so the five sizes add up to 1 + 2 + 3 + 4 + 5 =
  // 15.
  for (std::uint8_t n = 1; n <= 5; ++n)
    rows.push_back(photo_row(hash_of(n), n * 1000, ix::photo_status::kHere, n));
  add_photos(rows);
  PhotoQuery q;
  // The cursor points at the newest photo, yet the answer still starts with that photo: the cursor
  // is ignored. The totals cover all five photos although the list is cut to two.
  q.cursor = "5000-" + hash_of(5).text();
  auto cut = lib->photo_hashes(q, 2);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->hashes, (std::vector<Hash32>{hash_of(5), hash_of(4)}));
  EXPECT_EQ(cut->totals, (ix::PhotoTotals{5, 15}));
  auto all = lib->photo_hashes({}, 100);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->hashes.size(), 5u);
}

TEST_F(ReadsTest, BytesOfChosenPhotosCountEachOnce) {
  std::vector<ix::PhotoRow> rows;
  std::vector<Hash32> asked;
  // More than the index reads in one statement, with a repeat far apart.
  for (int i = 0; i < 700; ++i) {
    // The loop number goes into the first two bytes, which keeps the 700 hashes distinct: 699
    // gives 2 and 187, as 2 * 256 + 187 = 699.
    Hash32 h = hash_of(0x22);
    h.bytes[0] = static_cast<std::uint8_t>(i >> 8);
    h.bytes[1] = static_cast<std::uint8_t>(i & 0xff);
    rows.push_back(photo_row(h, i, ix::photo_status::kHere, 1));
    asked.push_back(h);
  }
  rows.push_back(photo_row(hash_of(1), 1, ix::photo_status::kDeletedHere, 5000));
  add_photos(rows);
  // The first hash is now in the list three times, at the front and twice at the end. The 702
  // entries must still give 700 bytes.
  asked.push_back(asked.front());
  asked.push_back(asked.front());

  EXPECT_EQ(lib->photos_bytes({}).value(), 0u);
  EXPECT_EQ(lib->photos_bytes(asked).value(), 700u);
  // Hash 2 has no row and adds nothing. Hash 1 is asked for twice and counts once, and its deleted
  // status does not keep its 5000 bytes out.
  const std::vector<Hash32> deleted = {hash_of(1), hash_of(2), hash_of(1)};
  EXPECT_EQ(lib->photos_bytes(deleted).value(), 5000u);
}

TEST_F(ReadsTest, ItemsKeepTheOrderAskedAndAnyStatus) {
  const Hash32 a = hash_of(1), deleted = hash_of(2), unknown = hash_of(3), b = hash_of(4);
  add_photos({photo_row(a, 1000), photo_row(deleted, 2000, ix::photo_status::kDeletedHere),
              photo_row(b, 3000)});
  add_preview(b, 320);
  // The answer follows this list: the unknown hash drops out without an error, the deleted photo
  // stays, and a comes back twice because it was asked for twice.
  const std::vector<Hash32> asked = {deleted, unknown, a, b, a};
  auto items = lib->photo_items(asked);
  ASSERT_TRUE(items.has_value());
  std::vector<Hash32> got;
  for (const auto& item : *items) got.push_back(item.row.hash);
  EXPECT_EQ(got, (std::vector<Hash32>{deleted, a, b, a}));
  EXPECT_FALSE((*items)[0].original_here);
  EXPECT_TRUE((*items)[1].original_here);
  EXPECT_EQ((*items)[2].previews, std::vector<std::uint32_t>{320});
}

TEST_F(ReadsTest, CameraFolderTotals) {
  const Hash32 twice = hash_of(1), nested = hash_of(2), sibling_space = hash_of(3),
               sibling_dot = hash_of(4), gone = hash_of(5), missing = hash_of(6),
               elsewhere = hash_of(7), deleted = hash_of(8), accented = hash_of(9);
  // Received times from 900 up belong to photos that must not count for "Anna/Canon EOS", so one
  // counted by mistake would also show in the latest time.
  auto row = [](const Hash32& h, std::int64_t received,
                std::uint8_t status = ix::photo_status::kHere) {
    auto r = photo_row(h, 1000, status);
    r.received_ms = received;
    return r;
  };
  add_photos({row(twice, 100), row(nested, 300), row(sibling_space, 900), row(sibling_dot, 901),
              row(gone, 902), row(missing, 903, ix::photo_status::kMissing),
              row(elsewhere, 904, ix::photo_status::kElsewhere),
              row(deleted, 905, ix::photo_status::kDeletedHere), row(accented, 906)});
  // Two files of one photo in the same folder count as one photo.
  add_file(twice, "Anna/Canon EOS/DCIM/a.jpg");
  add_file(twice, "Anna/Canon EOS/DCIM/a copy.jpg");
  add_file(nested, "Anna/canon eos/DCIM/100/b.jpg");
  // A trailing space and ".old" make these neighbours whose names start with the asked folder's
  // name. Matching on the bare prefix, without the slash, would count them.
  add_file(sibling_space, "Anna/Canon EOS /c.jpg");
  add_file(sibling_dot, "Anna/Canon EOS.old/d.jpg");
  add_file(gone, "Anna/Canon EOS/e.jpg", ix::file_state::kGone);
  // The file rows of the next three are present, but their photos are missing, elsewhere or
  // deleted, and that is enough to leave them out.
  add_file(missing, "Anna/Canon EOS/f.jpg");
  add_file(elsewhere, "Anna/Canon EOS/g.jpg");
  add_file(deleted, "Anna/Canon EOS/h.jpg");
  add_file(accented, "Anna/Kamera É/i.jpg");

  struct Case {
    const char* folder;
    ix::CameraFolderTotals want;
  };
  // "Anna/Canon EOS" gives two photos, twice and nested, with the later of 100 and 300. Case is
  // ignored for ASCII letters only, so "kamera é" does not find "Kamera É".
  for (const auto& c : std::vector<Case>{
           {"Anna/Canon EOS", {2, 300}},
           {"ANNA/CANON EOS", {2, 300}},
           {"Anna/Canon EOS/DCIM/100", {1, 300}},
           {"Anna/Nothing", {0, std::nullopt}},
           {"Anna/Kamera É", {1, 906}},
           {"Anna/kamera é", {0, std::nullopt}},
       }) {
    auto totals = lib->camera_folder_totals(c.folder);
    ASSERT_TRUE(totals.has_value()) << c.folder;
    EXPECT_EQ(*totals, c.want) << c.folder;
  }
}

// The sqlite3 tool runs the statement of the totals by hand on the same
// index, with the bounds written out here, and gives the same pairs.
TEST_F(ReadsTest, CameraFolderTotalsMatchTheSqliteTool) {
  if (qor_testkit::run_command("sqlite3 -version").status != 0) GTEST_SKIP() << "no sqlite3";
  const Hash32 a = hash_of(1), b = hash_of(2), sibling = hash_of(3);
  auto row = [](const Hash32& h, std::int64_t received) {
    auto r = photo_row(h, 1000);
    r.received_ms = received;
    return r;
  };
  add_photos({row(a, 100), row(b, 300), row(sibling, 900)});
  add_file(a, "Anna/Canon EOS/DCIM/a.jpg");
  add_file(b, "Anna/canon eos/b.jpg");
  add_file(sibling, "Anna/Canon EOS /c.jpg");
  struct Case {
    const char* folder;
    const char* lower;  // ASCII lower case, by hand
  };
  const std::vector<Case> cases = {
      {"ANNA/CANON EOS", "anna/canon eos"},
      {"Anna/Canon EOS ", "anna/canon eos "},
      {"Anna/Empty", "anna/empty"},
  };
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    auto totals = lib->camera_folder_totals(c.folder);
    ASSERT_TRUE(totals.has_value()) << c.folder;
    // Written the way the sqlite3 tool prints a row: columns parted by "|", and nothing for a
    // NULL, so an empty folder becomes "0|".
    ours.push_back(
        std::to_string(totals->photos) + "|" +
        (totals->latest_received_ms ? std::to_string(*totals->latest_received_ms) : std::string()));
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"2|300", "1|900", "0|"}));
  const std::string index = lib->index_path().string();
  // Closes the library before the tool opens the index. The path was copied out above because lib
  // is empty from here on.
  lib.reset();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string lower = cases[i].lower;
    // "0" is the character right after "/" in ASCII, so the half-open range from "folder/" to
    // "folder0" holds exactly the paths below the folder. A sibling such as "anna/canon eos
    // /c.jpg" sorts before it.
    const std::string sql =
        "SELECT COUNT(DISTINCT f.hash), MAX(p.received_ms) FROM files f JOIN photos p ON "
        "p.hash = f.hash WHERE f.state = 1 AND p.status = 1 AND lower(f.rel_path) >= '" +
        lower + "/' AND lower(f.rel_path) < '" + lower + "0';";
    const auto out = qor_testkit::run_command("sqlite3 -readonly '" + index + "' \"" + sql + "\"");
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, ours[i] + "\n") << cases[i].folder;
  }
}

}  // namespace totals_test
