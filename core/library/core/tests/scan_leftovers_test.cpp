/*
 * Checks when a scan removes empty files and folders that bear a photo's name. Removal takes two
 * sightings at least 60 seconds apart, a last change at least ten minutes old, no content, no
 * record of the file as received, and a wall clock before 2036. The tests move the manual clock
 * between scans and set file times against it, so that one condition at a time decides.
 */
#include "scan_fixture.hpp"

using namespace library_test;
using qor_library::scan::Scope;

namespace scan_leftovers_test {
namespace {

constexpr std::int64_t kHourMs = 3'600'000;

class Leftovers : public ScanTest {
 protected:
  // An empty file with a photo's name, last changed an hour before the
  // scan's clock.
  fs::path empty_file(const std::string& rel) {
    const fs::path p = put(rel, "");
    set_mtime(p, static_cast<std::int64_t>(clock->wall_ms()) - kHourMs);
    return p;
  }
  fs::path empty_folder(const std::string& rel) {
    const fs::path p = library / rel;
    fs::create_directories(p);
    // Set last, because creating the folder gives it the real current time.
    set_mtime(p, static_cast<std::int64_t>(clock->wall_ms()) - kHourMs);
    return p;
  }
};

TEST_F(Leftovers, OnlyALaterScanRemovesThemAndOnlyWhenNothingSaysTheyMatter) {
  open_settled();
  const fs::path plain = empty_file("Sam/cut.jpg");
  const fs::path folder = empty_folder("Sam/cut folder.jpg");
  const fs::path grows = empty_file("Sam/grows.jpg");
  const fs::path fills = empty_folder("Sam/fills.mov");
  const fs::path listed = empty_file("Sam/listed.jpg");
  // The received record is all that sets this file apart from the plain one, so it alone must keep
  // it.
  lib->record_received("Sam/listed.jpg", hash_of(5), 0, 1, sam, std::nullopt, 1);

  scan_all();
  for (const auto& p : {plain, folder, grows, fills, listed}) EXPECT_TRUE(fs::exists(p)) << p;

  // Seen 59,999 ms ago: not yet.
  clock->advance(std::chrono::milliseconds(59'999));
  scan_all();
  EXPECT_TRUE(fs::exists(plain));

  // Content arrives between the sightings. The times are then set back an hour, so that only the
  // content, not a recent change, can save these two.
  qor_testkit::write_file(grows, "now a photo");
  set_mtime(grows, static_cast<std::int64_t>(clock->wall_ms()) - kHourMs);
  qor_testkit::write_file(fills / "inside.jpg", "x");
  set_mtime(fills, static_cast<std::int64_t>(clock->wall_ms()) - kHourMs);
  // Brings the first sighting to exactly 60,000 ms ago, which is enough.
  clock->advance(std::chrono::milliseconds(1));
  scan_all();
  EXPECT_FALSE(fs::exists(plain));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(grows));
  EXPECT_TRUE(fs::exists(fills / "inside.jpg"));
  EXPECT_TRUE(fs::exists(listed));
  EXPECT_EQ(logged("an empty leftover of a cut rename was removed").size(), 2u);
  // The file leftover's row went with it.
  EXPECT_EQ(sql("SELECT count(*) FROM files WHERE rel_path = 'Sam/cut.jpg'"), "0\n");
}

TEST_F(Leftovers, APartialScanCountsAsTheFirstSightingToo) {
  open_settled();
  const fs::path plain = empty_file("Sam/cut.jpg");
  ASSERT_TRUE(lib->scan(Scope::of({"Sam"})).has_value());
  EXPECT_TRUE(fs::exists(plain));
  clock->advance(std::chrono::minutes(2));
  ASSERT_TRUE(lib->scan(Scope::of({"Sam"})).has_value());
  EXPECT_FALSE(fs::exists(plain));
}

TEST_F(Leftovers, AFileChangedLessThanTenMinutesAgoStays) {
  open_settled();
  const fs::path recent = put("Sam/recent.jpg", "");
  set_mtime(recent, static_cast<std::int64_t>(clock->wall_ms()) - 599'999);
  scan_all();
  clock->advance(std::chrono::minutes(2));
  // Set again because the clock moved on two minutes; otherwise the file would be 719,999 ms old
  // and due. At 599,999 ms it is one millisecond short of ten minutes.
  set_mtime(recent, static_cast<std::int64_t>(clock->wall_ms()) - 599'999);
  scan_all();
  EXPECT_TRUE(fs::exists(recent));
}

// Every age is measured on the wall clock; one that reads a time this
// program cannot have been written in removes nothing.
TEST_F(Leftovers, AWallClockFromTwentyThirtySixOnRemovesNothing) {
  // The limit is the first millisecond of 2036 in UTC. The first case starts 120 seconds before it
  // and ends 59 seconds before it, so removal still happens; the second starts exactly on it.
  for (const auto& [wall, removed] :
       std::vector<std::pair<std::uint64_t, bool>>{{2'082'758'400'000 - 120'000, true},
                                                   {2'082'758'400'000, false},
                                                   {2'200'000'000'000, false}}) {
    SCOPED_TRACE(wall);
    open_settled();
    clock->set_wall_ms(wall);
    const fs::path plain = empty_file("Sam/cut.jpg");
    scan_all();
    clock->advance(std::chrono::seconds(61));
    scan_all();
    EXPECT_EQ(!fs::exists(plain), removed);
    fs::remove(plain);
    lib.reset();
  }
}

}  // namespace
}  // namespace scan_leftovers_test
