/*
 * Exercises the drive's trash on a real ext4 test drive with a clock the tests set by hand. Files
 * leave the Mirror for a folder named by the local day, are listed in that folder's trash.json,
 * and later either expire or are restored into the Mirror and a `DriveIndex`. Further tests feed
 * it a clock set back, damaged lists, unsafe paths and symbolic links. The last ones check path
 * names, the list's format and local midnights without mounting a drive.
 */
#include "qor/roles/usb/trash.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "drive_test_util.hpp"
#include "qor/roles/usb/fs_rules.hpp"
#include "qor/testkit/log_capture.hpp"

namespace trash_test {
namespace {

using namespace qor_roles::usb;
using namespace qor_roles::usb::trash;
using namespace usb_test;
using qor_testkit::DriveFs;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int32_t kOffsetMin = 60;
// 2025-03-02, and noon local time on it.
constexpr std::int64_t kD = 20149;
// Local time is UTC plus the offset, so the offset is taken off to get UTC: with 60 minutes, local
// noon is 11:00 UTC.
constexpr std::uint64_t noon(std::int64_t day) {
  return static_cast<std::uint64_t>(day * kDay + 12 * 3'600'000 - kOffsetMin * 60'000);
}

Hash32 h(std::uint8_t n) {
  Hash32 x;
  x.bytes.fill(n);
  return x;
}

struct TrashFixture : ::testing::Test {
  // The drive must be mounted and the layout's folders made before the trash is used. A drive that
  // cannot be mounted skips the test instead of failing it.
  void SetUp() override {
    drive = std::make_unique<qor_testkit::TestDrive>(dir.path(), DriveFs::ext4);
    if (!drive->mounted()) GTEST_SKIP() << drive->why_not();
    layout = std::make_unique<DriveLayout>(drive->point() / "Family Photos");
    ASSERT_TRUE(layout->ensure(env.fs));
    trash = std::make_unique<DriveTrash>(*layout, env);
  }
  fs::path at(std::string_view rel) const { return join_rel(layout->root, rel); }
  fs::path day(std::int64_t d) const { return layout->trash / day_text(d); }
  void photo(std::string_view rel, std::string_view bytes) { put(at(rel), bytes); }

  // Members are destroyed in reverse order, so the directory declared first outlives the drive
  // mounted inside it.
  qor_testkit::TempDir dir{"qor-usb"};
  std::unique_ptr<qor_testkit::TestDrive> drive;
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared(noon(kD));
  // Uses `clock`, so it has to be declared after it. The file layer and the trash share that one
  // clock, and the fixed offset keeps the tests independent of the computer's time zone.
  env::Env env{.fs = qor_files::SafeFs::make(clock), .clock = clock, .offset = [](std::int64_t) {
                 return kOffsetMin;
               }};
  std::unique_ptr<DriveLayout> layout;
  std::unique_ptr<DriveTrash> trash;
};

TEST_F(TrashFixture, OnlyRealFoldersNamedByTheirExactDayAreDays) {
  // A plain file with a valid day name is not a day.
  put(layout->trash / "2025-03-02", "a file");
  fs::create_directories(dir.path() / "elsewhere");
  // A link has the right name too, but following it would lead out of the trash.
  fs::create_directory_symlink(dir.path() / "elsewhere", layout->trash / "2025-03-03");
  fs::create_directories(layout->trash / "2025-3-2");
  // Well formed, but February has no 30th.
  fs::create_directories(layout->trash / "2025-02-30");
  // As long as a real day name, but its last byte is no digit and not valid UTF-8.
  fs::create_directories(layout->trash / std::string("2025-03-0\xff"));
  // Made before the earlier day, so the expected list also shows that days come back oldest first.
  fs::create_directories(layout->trash / "2025-03-05");
  fs::create_directories(layout->trash / "2025-03-01");
  std::vector<std::string> names;
  for (const auto& d : trash->days()) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"2025-03-01", "2025-03-05"}));
}

TEST_F(TrashFixture, KeptForThirtyDaysThenDeleted) {
  photo("Mum/2024/IMG_1.jpg", "one");
  // The last argument tells why the file goes: false for a photo removed, true for one whose
  // content changed, which is stored as the reason "changed".
  ASSERT_TRUE(trash->move_in("Mum/2024/IMG_1.jpg", h(1), false));
  EXPECT_FALSE(fs::exists(at("Mum")));  // emptied folders leave the Mirror
  const auto listed = trash->list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, "Mum/2024/IMG_1.jpg");
  EXPECT_EQ(listed[0].size_bytes, 3u);
  EXPECT_FALSE(listed[0].changed);
  // Local midnight at the start of day D + 31, so a file gets 30 full days whatever the hour it
  // was moved.
  EXPECT_EQ(listed[0].delete_after_ms, (kD + 31) * kDay - kOffsetMin * 60'000);
  const auto json = day(kD) / "trash.json";
  // jq prints the list again with an indent of 2 and diff compares it byte for byte, so the file
  // must already have jq's layout. The status is that of diff, the last command in the pipe.
  const auto jq = qor_testkit::run_command("jq --indent 2 . " + q(json) + " | diff - " + q(json));
  EXPECT_EQ(jq.status, 0) << jq.out;

  // Noon on day D + 30 is twelve hours before the files are due.
  clock->set_wall_ms(noon(kD + 30));
  EXPECT_EQ(trash->expire(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(trash->count(), 1u);
  // Half past midnight local time on day D + 31.
  clock->set_wall_ms(
      static_cast<std::uint64_t>((kD + 31) * kDay - kOffsetMin * 60'000 + 1'800'000));
  EXPECT_EQ(trash->expire(), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  EXPECT_EQ(trash->count(), 0u);
  // The day folder goes together with its last item.
  EXPECT_FALSE(fs::exists(day(kD)));
}

TEST_F(TrashFixture, VersionsOfOnePathAndRestores) {
  photo("Mum/IMG_1.jpg", "first");
  ASSERT_TRUE(trash->move_in("Mum/IMG_1.jpg", h(1), true));
  // Gives the second version a later time, which is what makes it the newest. Both carry the same
  // hash here, so a restore has two candidates.
  clock->advance(std::chrono::minutes(5));
  photo("Mum/IMG_1.jpg", "second");
  ASSERT_TRUE(trash->move_in("Mum/IMG_1.jpg", h(1), true));
  auto file = trash->read_day(day(kD));
  ASSERT_TRUE(file);
  ASSERT_EQ(file->items.size(), 2u);
  // `stored` is set only when the file could not keep its own name in the day folder; the second
  // version found the name taken and became "(2)".
  EXPECT_EQ(file->items[0].stored, std::nullopt);
  EXPECT_EQ(file->items[1].stored, "Mum/IMG_1 (2).jpg");
  EXPECT_EQ(file->items[1].reason, "changed");
  EXPECT_EQ(qor_testkit::read_file(day(kD) / "Mum" / "IMG_1 (2).jpg"), "second");
  EXPECT_EQ(trash->list().front().moved_ms, noon(kD) + 300'000);

  // The name is taken again by now: the newest version comes back beside it.
  photo("Mum/IMG_1.jpg", "third");
  // Starts empty and knows nothing of the third file, so the restore has to find the taken name on
  // the disk itself.
  DriveIndex index;
  const std::vector<Hash32> wanted{h(1), h(9)};
  auto report = trash->restore(wanted, index);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->restored, (std::vector<Restored>{{"Mum/IMG_1 (2).jpg", h(1)}}));
  EXPECT_EQ(report->not_found, (std::vector<Hash32>{h(9)}));
  EXPECT_EQ(qor_testkit::read_file(at("Mum/IMG_1 (2).jpg")), "second");
  ASSERT_TRUE(index.get("Mum/IMG_1 (2).jpg"));
  // A restored file is entered in the index with its size, 6 bytes for "second".
  EXPECT_EQ(index.get("Mum/IMG_1 (2).jpg")->size, 6u);
  // One wanted hash brings back one version; the older one stays in the trash.
  EXPECT_EQ(trash->count(), 1u);
}

TEST_F(TrashFixture, AClockBehindDeletesNothingAndFilesIntoTheNewestDay) {
  auto& log = qor_testkit::LogCapture::get();
  // The capture is shared, so messages of earlier tests must not count here.
  log.clear();
  photo("Mum/a.jpg", "a");
  clock->set_wall_ms(noon(kD + 40));
  ASSERT_TRUE(trash->move_in("Mum/a.jpg", h(1), false));
  clock->set_wall_ms(noon(kD + 100));
  photo("Mum/b.jpg", "b");
  ASSERT_TRUE(trash->move_in("Mum/b.jpg", h(2), false));
  // The clock set back before the last move.
  clock->set_wall_ms(noon(kD + 90));
  // The file from day D + 40 was due on D + 71 and would go by this clock. Because a day folder
  // for D + 100 exists, the clock is taken to be behind and nothing is deleted.
  EXPECT_EQ(trash->expire(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(log.with_message("usb mirror: the clock reads earlier than the drive's records; the "
                             "trash is not emptied")
                .size(),
            1u);
  EXPECT_EQ(trash->count(), 2u);
  photo("Mum/c.jpg", "c");
  ASSERT_TRUE(trash->move_in("Mum/c.jpg", h(3), false));
  // A new file joins the newest day, D + 100, rather than opening an earlier folder for D + 90.
  EXPECT_TRUE(fs::exists(day(kD + 100) / "Mum" / "c.jpg"));
}

TEST_F(TrashFixture, DamagedListsAndItemsThatAreLeftAlone) {
  auto& log = qor_testkit::LogCapture::get();
  log.clear();
  put(day(kD) / "Mum" / "x.jpg", "x");
  put(day(kD) / "trash.json", "{\"v\":1,\"items\":[{\"path\":1}]}");
  // Merely counting reads the list, and a list that does not parse is renamed with the current
  // time in its name. The day then counts as having no items.
  EXPECT_EQ(trash->count(), 0u);
  EXPECT_TRUE(fs::exists(day(kD) / ("trash.json.unreadable-" + std::to_string(noon(kD)))));
  EXPECT_FALSE(fs::exists(day(kD) / "trash.json"));
  EXPECT_EQ(log.with_message("usb mirror: a damaged trash.json was put aside").size(), 1u);

  // A day D2: an unsafe item, a due item whose file is gone, junk keys.
  const std::int64_t d2 = kD + 1;
  const std::string hash = h(4).text();
  // Unknown keys do not make a list damaged, and a null `stored` means the same as none.
  put(day(d2) / "trash.json",
      "{\"v\":1,\"later\":true,\"items\":[{\"path\":\"../x.jpg\",\"hash\":\"" + hash +
          "\",\"reason\":\"removed\",\"moved_ms\":1},{\"path\":\"Mum/gone.jpg\",\"hash\":\"" +
          hash + "\",\"reason\":\"removed\",\"moved_ms\":1,\"stored\":null,\"extra\":[]}]}");
  clock->set_wall_ms(noon(d2 + 31));
  // Nothing was deleted, so both numbers stay 0. Still, the entry whose file is gone is dropped,
  // while the one with the unsafe path is kept and its file not touched.
  EXPECT_EQ(trash->expire(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  auto left = trash->read_day(day(d2));
  ASSERT_TRUE(left);
  ASSERT_EQ(left->items.size(), 1u);
  EXPECT_EQ(left->items[0].path, "../x.jpg");
}

TEST_F(TrashFixture, UnsafePathsAreInvisible) {
  const std::string hash = h(5).text();
  put(day(kD) / "Mum" / "x.jpg", "x");
  fs::create_directories(dir.path() / "out");
  put(dir.path() / "out" / "x.jpg", "outside");
  fs::create_directory_symlink(dir.path() / "out", day(kD) / "Linked");
  std::string items;
  // Several of these would reach the real Mum/x.jpg if simply opened, so they must be refused for
  // their spelling. Linked/x.jpg is spelled well but passes through a link.
  for (const char* stored : {"../Mum/x.jpg", "Mum//x.jpg", "/Mum/x.jpg", "Mum/x.jpg/", "Mum:x.jpg",
                             "Mum\\x.jpg", "Linked/x.jpg", "./Mum/x.jpg"}) {
    // The name goes through the JSON writer because the backslash in one of them has to be
    // escaped; otherwise the whole list would fail to parse.
    items +=
        std::string(items.empty() ? "" : ",") + "{\"path\":\"Mum/x.jpg\",\"hash\":\"" + hash +
        "\",\"reason\":\"removed\",\"moved_ms\":5,\"stored\":" + nlohmann::json(stored).dump() +
        "}";
  }
  put(day(kD) / "trash.json", "{\"v\":1,\"items\":[" + items + "]}");
  EXPECT_EQ(trash->count(), 0u);
  DriveIndex index;
  const std::vector<Hash32> wanted{h(5)};
  EXPECT_EQ(trash->restore(wanted, index)->not_found.size(), 1u);
  EXPECT_EQ(qor_testkit::read_file(dir.path() / "out" / "x.jpg"), "outside");
}

// A day folder holding "Mum" as a link to a folder of this computer: neither
// expire nor restore reaches through it.
TEST_F(TrashFixture, NothingReachesThroughALinkInADayFolder) {
  const fs::path outside = dir.path() / "outside";
  put(outside / "x.jpg", "precious");
  put(outside / "sub" / "y.jpg", "also");
  // Digests of all files outside, sorted so that two runs over the same content give the same
  // text.
  const auto b3 = [&] {
    return qor_testkit::run_command("cd " + q(outside) + " && find . -type f | sort | xargs b3sum")
        .out;
  };
  const std::string before = b3();
  fs::create_directories(day(kD));
  fs::create_directory_symlink(outside, day(kD) / "Mum");
  const std::string hash = h(6).text();
  put(day(kD) / "trash.json",
      "{\"v\":1,\"items\":[{\"path\":\"Mum/x.jpg\",\"hash\":\"" + hash +
          "\",\"reason\":\"removed\",\"moved_ms\":1},{\"path\":\"Mum/sub/y.jpg\",\"hash\":\"" +
          hash + "\",\"reason\":\"removed\",\"moved_ms\":1}]}");
  // Past the due day D + 31, so only the link keeps the two items from being deleted.
  clock->set_wall_ms(noon(kD + 60));
  EXPECT_EQ(trash->expire(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  DriveIndex index;
  const std::vector<Hash32> wanted{h(6)};
  auto report = trash->restore(wanted, index);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->restored.empty());
  EXPECT_EQ(b3(), before);
  // If the digests could not be made, two empty texts would compare equal and prove nothing.
  EXPECT_FALSE(before.empty());
  ASSERT_TRUE(trash->read_day(day(kD)));
  // Items behind the link stay listed; they are neither deleted nor dropped as gone.
  EXPECT_EQ(trash->read_day(day(kD))->items.size(), 2u);

  // A restore never makes its target folder through a link in the Mirror.
  photo("Kids/z.jpg", "z");
  ASSERT_TRUE(trash->move_in("Kids/z.jpg", h(7), false));
  // Possible because moving out the only photo removed the emptied Kids folder and freed its name.
  fs::create_directory_symlink(outside, at("Kids"));
  const std::vector<Hash32> seven{h(7)};
  // Here the item itself is found and only its target is refused, so the whole call reports an
  // error instead of listing the hash as not found.
  EXPECT_FALSE(trash->restore(seven, index));
  EXPECT_EQ(b3(), before);
}

TEST(TrashNames, SafeRelJoinAndFreeNames) {
  for (const char* good : {"a", "Mum/2024/IMG_1.jpg", "a b/c"})
    EXPECT_TRUE(is_safe_rel(good)) << good;
  for (const char* bad : {"", "/a", "a/", "a//b", ".", "..", "a/../b", "a/./b", "C:/x", "a\\b"})
    EXPECT_FALSE(is_safe_rel(bad)) << bad;
  EXPECT_EQ(join_rel("/m", "a/b/c.jpg"), fs::path("/m/a/b/c.jpg"));

  qor_testkit::TempDir dir("qor-usb");
  EXPECT_EQ(free_name(dir.path(), "IMG_1.jpg"), "IMG_1.jpg");
  put(dir.path() / "IMG_1.jpg", "x");
  // A link to nothing still occupies its name. A check that follows links would call the name
  // free, so the next one must be (3).
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "IMG_1 (2).jpg");
  EXPECT_EQ(free_name(dir.path(), "IMG_1.jpg"), "IMG_1 (3).jpg");
  for (int n = 3; n <= 9999; ++n)
    qor_testkit::write_file(dir.path() / ("IMG_1 (" + std::to_string(n) + ").jpg"), "");
  // The plain name and every number from 2 to 9999 are taken, and the search ends there without a
  // name.
  EXPECT_EQ(free_name(dir.path(), "IMG_1.jpg"), std::nullopt);
}

TEST(TrashNames, ManyItemsAndRoundTrip) {
  TrashFile f;
  // Odd items carry a stored name and even ones none, so both forms must survive being written and
  // read.
  for (int i = 0; i < 100'000; ++i)
    f.items.push_back({"Mum/" + std::to_string(i) + ".jpg", h(1).text(), "removed",
                       static_cast<std::uint64_t>(i),
                       i % 2 ? std::optional<std::string>("s") : std::nullopt});
  const std::string text = nlohmann::ordered_json(f).dump(2);
  auto back = parse_trash_file(text, "trash.json");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
}

// The system zone's midnights, against GNU date in Europe/Berlin around both
// changes of 2025.
TEST(TrashZone, DeleteAfterIsTheLocalMidnightOfTheSystemZone) {
  const char* old = std::getenv("TZ");
  // Copied, because changing TZ can invalidate the text `getenv` points to.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  qor_testkit::TempDir dir("qor-usb");
  const DriveLayout layout(dir.path());
  const auto clock = qor_clock::ManualClock::shared(0);
  // Without an offset function here, the trash must take the offset from the system zone set
  // above.
  const env::Env env{.fs = qor_files::SafeFs::make(clock), .clock = clock};
  const DriveTrash trash(layout, env);
  for (const char* date : {"2025-03-29", "2025-03-30", "2025-03-31", "2025-10-25", "2025-10-26",
                           "2025-10-27", "2025-07-01", "2025-01-15"}) {
    const std::int64_t due_day = *parse_day(date);
    const auto r =
        qor_testkit::run_command(std::string("TZ=Europe/Berlin date -d '") + date + " 00:00' +%s");
    ASSERT_EQ(r.status, 0);
    // The method takes the day of the move and adds 31, so the wanted day is passed less 31. The
    // offset must be the one at that midnight: 30 March starts at 23:00 UTC the day before, 31
    // March at 22:00 UTC.
    EXPECT_EQ(trash.delete_after_ms(due_day - 31), std::stoll(r.out) * 1000) << date;
  }
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace trash_test
