/*
 * Drives a MassGuard through its cycle: check() judges a batch, applied() records what was really
 * changed, and resolve() answers an open trip. All state lives in one JSON guard file, so the
 * tests read that file between calls. Time is passed in as milliseconds, which lets a test step
 * through the window and the approval hour without waiting.
 */
#include "qor/roles/usb/guard.hpp"

#include <gtest/gtest.h>

#include "drive_test_util.hpp"

namespace guard_test {
namespace {

using namespace qor_roles::usb;
using namespace qor_roles::usb::guard;
using namespace usb_test;

constexpr std::uint64_t kMin = 60'000;
constexpr std::uint64_t t0 = 1'700'000'000'000;

struct GuardFixture : ::testing::Test {
  qor_testkit::TempDir dir{"qor-usb"};
  // The parent folders do not exist yet; the guard has to create them on its first write.
  fs::path file = dir.path() / "cache" / "drives" / "mabc.guard.json";
  MassGuard guard{file, safe_fs()};

  // Dereferences without a check, so it may be called only while the file holds a valid guard
  // state.
  GuardFile on_disk() { return *parse_guard_file(qor_testkit::read_file(file), file); }
  // An error from check() fails the test and also counts as not proceeding, so
  // EXPECT_FALSE(proceeds(...)) cannot pass on an error unnoticed.
  bool proceeds(std::uint64_t now, std::uint64_t changed, std::uint64_t total) {
    auto v = guard.check(now, changed, total, {});
    EXPECT_TRUE(v);
    return v && v->proceed();
  }
};

TEST_F(GuardFixture, NoFileProceedsAndAppliedIsRecorded) {
  EXPECT_TRUE(proceeds(t0, 10, 1000));
  // A check that proceeds leaves a default guard file: the 10 files enter the window only through
  // applied().
  EXPECT_EQ(on_disk(), GuardFile{});
  ASSERT_TRUE(guard.applied(t0, 10));
  EXPECT_EQ(on_disk().recent, (std::vector<Recent>{{t0, 10}}));
  // A batch of 0 files adds no entry, so the list still has one.
  ASSERT_TRUE(guard.applied(t0, 0));
  EXPECT_EQ(on_disk().recent.size(), 1u);
  const auto jq = qor_testkit::run_command("jq --indent 2 . " + q(file) + " | diff - " + q(file));
  EXPECT_EQ(jq.status, 0) << jq.out;
}

TEST_F(GuardFixture, Limits) {
  // Three batches of 200 within 40 minutes on 100,000 files.
  for (int i = 0; i < 2; ++i) {
    // The window holds 200 and then 400 files, and both batches pass. The third brings it to 600
    // and trips, although that is only 0.6 % of 100,000, so a plain count limit applies beside the
    // share.
    EXPECT_TRUE(proceeds(t0 + i * 20 * kMin, 200, 100000));
    ASSERT_TRUE(guard.applied(t0 + i * 20 * kMin, 200));
  }
  auto third = guard.check(t0 + 40 * kMin, 200, 100000, {});
  ASSERT_TRUE(third && third->tripped);
  EXPECT_EQ(third->tripped->changed_files, 600u);
  EXPECT_EQ(guard.triggered(), third->tripped);
  // Still held while the trip is open, even without changes.
  EXPECT_FALSE(proceeds(t0 + 41 * kMin, 0, 100000));

  // Each limit gets its own guard file, since an open trip in a shared one would hold the next
  // check. 20 of 400 is exactly 5 % and passes; 21 trips.
  MassGuard small(dir.path() / "small.guard.json", safe_fs());
  EXPECT_TRUE(small.check(t0, 20, 400, {})->proceed());
  EXPECT_FALSE(small.check(t0, 21, 400, {})->proceed());
  MassGuard big(dir.path() / "big.guard.json", safe_fs());
  EXPECT_TRUE(big.check(t0, 500, 10000, {})->proceed());
  EXPECT_FALSE(big.check(t0, 501, 10000, {})->proceed());
  MassGuard huge(dir.path() / "huge.guard.json", safe_fs());
  // Products saturate instead of wrapping.
  EXPECT_TRUE(huge.check(t0, 100, std::numeric_limits<std::uint64_t>::max(), {})->proceed());
  EXPECT_FALSE(huge.check(t0, std::numeric_limits<std::uint64_t>::max(), 10, {})->proceed());
}

TEST_F(GuardFixture, ApprovalLetsOneCoveredBatchThroughWithinTheHour) {
  const std::vector<std::string> eight{"a", "b", "c", "d", "e", "f", "g", "h"};
  auto v = guard.check(t0, 30, 100, eight);
  ASSERT_TRUE(v && v->tripped);
  // Eight names go in and the first five are kept as examples.
  EXPECT_EQ(v->tripped->examples, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_FALSE(guard.approval_open(t0));
  // resolve() returns whether a trip is still open afterwards, so an approval gives false.
  EXPECT_EQ(guard.resolve(t0 + kMin, true), false);
  EXPECT_TRUE(guard.approval_open(t0 + kMin));
  EXPECT_EQ(guard.triggered(), std::nullopt);
  // The approval dates from minute 1, so minute 31 is within its hour. Passing this batch uses it
  // up, as the next line shows.
  EXPECT_TRUE(proceeds(t0 + 31 * kMin, 30, 100));
  EXPECT_EQ(on_disk().approved, std::nullopt);
  ASSERT_TRUE(guard.applied(t0 + 31 * kMin, 30));
  // The next batch meets the normal rule with the first in the window.
  EXPECT_FALSE(proceeds(t0 + 32 * kMin, 1, 100));

  // 61 minutes later the approval is gone and the batch judged afresh.
  MassGuard late(dir.path() / "late.guard.json", safe_fs());
  ASSERT_FALSE(late.check(t0, 30, 100, {})->proceed());
  ASSERT_EQ(late.resolve(t0, true), false);
  // 5 of 100 is within the normal 5 %. The 30 files checked earlier were never applied, so they do
  // not count in the window.
  EXPECT_TRUE(late.check(t0 + 61 * kMin, 5, 100, {})->proceed());
  EXPECT_FALSE(late.approval_open(t0 + 61 * kMin));

  // An approval for 300 does not cover a window of 350.
  MassGuard cover(dir.path() / "cover.guard.json", safe_fs());
  ASSERT_FALSE(cover.check(t0, 300, 2000, {})->proceed());
  ASSERT_EQ(cover.resolve(t0, true), false);
  auto again = cover.check(t0 + kMin, 350, 2000, {});
  ASSERT_TRUE(again && again->tripped);
  EXPECT_EQ(again->tripped->changed_files, 350u);
}

TEST_F(GuardFixture, UnreadableFileIsAnOpenZeroTrip) {
  for (const char* text :
       {"{}", "not json", "{\"v\":2}", "", "{\"v\":1,\"recent\":[{\"at_ms\":1}]}"}) {
    put(file, text);
    EXPECT_EQ(guard.triggered(), Trip{}) << text;
    auto v = guard.check(t0, 0, 10, {});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->tripped, Trip{}) << text;
    EXPECT_FALSE(guard.approval_open(t0)) << text;
    // Leaving it paused writes nothing.
    const std::string before = qor_testkit::read_file(file);
    EXPECT_EQ(guard.resolve(t0, false), true);
    EXPECT_EQ(qor_testkit::read_file(file), before);
    // Approving writes a clean file.
    EXPECT_EQ(guard.resolve(t0, true), false);
    // The approval covers 0 files, so it lets through the empty batch below.
    EXPECT_EQ(on_disk(), (GuardFile{{}, std::nullopt, Approval{t0, 0}}));
    EXPECT_TRUE(proceeds(t0, 0, 10));
  }
  // No file: nothing open, nothing written.
  fs::remove(file);
  EXPECT_EQ(guard.resolve(t0, true), false);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(GuardFixture, AFailedWriteGivesTheErrorAndNoVerdict) {
  // The step hook makes the "write" step fail, which stands for a full or broken disk without
  // needing one.
  const MassGuard failing(
      file, safe_fs().with_step_hook([](std::string_view step, const fs::path&) {
        return step == "write" ? std::make_error_code(std::errc::io_error) : std::error_code{};
      }));
  auto v = failing.check(t0, 1, 1000, {});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code(), "io_error");
  EXPECT_FALSE(failing.applied(t0, 3));
}

}  // namespace
}  // namespace guard_test
