// A Mirror computer's engine state beside a Photo home's, both on
// 127.0.0.1: the Mirror's node starts the real role loop, whose first round
// copies the home's photos byte for byte and records the complete copy in
// both family records.
#include "qor/roles/mirror/roles.hpp"
#include "qor/testkit/files.hpp"
#include "two_engines.hpp"

namespace qor_state::testing {
namespace {

using MirrorLoopOnline = HomeAndMirror;

TEST_F(MirrorLoopOnline, the_first_round_copies_the_home_and_records_the_copy_in_both_records) {
  start_home();
  start_mirror();

  ASSERT_TRUE(first_round_ends()) << "states told: " << ::testing::PrintToString(states);
  // Copying with each progress report, then the pass's end.
  EXPECT_EQ(states.front(), "copying");
  EXPECT_EQ(states.back(), "up_to_date");

  std::uint64_t bytes = 0;
  for (int n = 0; n < 3; ++n) {
    const std::string rel = photo_rel(n);
    const auto want = qor_testkit::read_file(photos / rel);
    bytes += want.size();
    EXPECT_EQ(qor_testkit::read_file(mirror_photos / rel), want) << rel;
  }

  const auto me = TestFamily::id(f.mirror);
  const auto own = qor_roles::mirror::recorded_status(mirror_record, me);
  ASSERT_TRUE(own.has_value()) << "the Mirror recorded no complete copy";
  EXPECT_EQ(own->photo_count, 3U);
  EXPECT_EQ(own->photos_bytes, bytes);
  EXPECT_GT(own->last_complete_ms, 0U);
  // The second exchange took the entry to the home.
  EXPECT_EQ(qor_roles::mirror::recorded_status(record, me), own);
}

}  // namespace
}  // namespace qor_state::testing
