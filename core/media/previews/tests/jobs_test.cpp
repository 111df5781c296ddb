/*
 * Checks the order in which JobQueue hands out preview jobs and how PreviewBatch takes rows back
 * after a failed write. Jobs are numbered through the first byte of their hash, so a whole drain
 * can be compared as one string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor/media/previews/batch.hpp"
#include "qor/media/previews/jobs.hpp"

namespace qor_media::previews {
namespace {

// Only the first byte tells jobs apart, so numbers must stay within 0 to 255.
Hash32 hash_of(std::uint8_t n) {
  Hash32 h;
  h.bytes[0] = n;
  return h;
}

// The first hash byte of each job the mixed chooser gives, videos marked
// with a "V".
std::string drain_mixed(JobQueue& q) {
  // Empties the queue as it goes, so a test can call it once per filling.
  std::string out;
  while (auto job = q.choose_mixed()) {
    if (!out.empty()) out += ' ';
    std::visit(
        [&](const auto& j) {
          if constexpr (std::is_same_v<std::decay_t<decltype(j)>, VideoJob>) out += 'V';
          out += std::to_string(j.hash.bytes[0]);
        },
        *job);
  }
  return out;
}

// Jobs 3 and 4 share date 200 and keep their push order. A negative date is valid and simply sorts
// last.
TEST(JobQueue, PhotosNewestFirstAndEqualDatesInPushOrder) {
  JobQueue q;
  q.push(SmallFromLargeJob{hash_of(1)}, 100);
  q.push(SmallFromLargeJob{hash_of(2)}, 300);
  q.push(SmallFromLargeJob{hash_of(3)}, 200);
  q.push(SmallFromLargeJob{hash_of(4)}, 200);
  q.push(JpegJob{"/a.jpg", hash_of(5), 0}, -5);
  EXPECT_EQ(drain_mixed(q), "2 3 4 1 5");
}

// kNewest and kNewest - 1 count as the same rank. Were they distinct, the result would be 2 4 1 3
// 5.
TEST(JobQueue, NewestAndCappedDatesRankTogetherInPushOrder) {
  JobQueue q;
  q.push(SmallFromLargeJob{hash_of(1)}, kNewest - 1);
  q.push(SmallFromLargeJob{hash_of(2)}, kNewest);
  q.push(SmallFromLargeJob{hash_of(3)}, kNewest - 1);
  q.push(SmallFromLargeJob{hash_of(4)}, kNewest);
  q.push(SmallFromLargeJob{hash_of(5)}, kNewest - 2);
  EXPECT_EQ(drain_mixed(q), "1 2 3 4 5");
}

// The videos' date of 5000 beats every photo's but gains them nothing. V102 comes after only five
// photos because none are left to wait for.
TEST(JobQueue, OneVideoAfterEveryTenPhotosOnTheMixedThread) {
  JobQueue q;
  for (std::uint8_t i = 0; i < 25; ++i) q.push(SmallFromLargeJob{hash_of(i)}, 1000 - i);
  for (std::uint8_t i = 100; i < 103; ++i) q.push(VideoJob{"/v.mp4", hash_of(i)}, 5000);
  EXPECT_EQ(drain_mixed(q),
            "0 1 2 3 4 5 6 7 8 9 V100 10 11 12 13 14 15 16 17 18 19 V101 20 21 22 23 24 V102");
  EXPECT_TRUE(q.empty());
}

TEST(JobQueue, VideosFirstInFirstOutAndNeverOnThePhotoThreads) {
  JobQueue q;
  q.push(VideoJob{"/v.mp4", hash_of(7)}, 1);
  q.push(VideoJob{"/w.mp4", hash_of(8)}, 9);
  q.push(SmallFromLargeJob{hash_of(1)}, 0);
  ASSERT_TRUE(q.pop_photo());
  // Two videos are still queued here, yet a photo thread gets nothing.
  EXPECT_FALSE(q.pop_photo());
  EXPECT_EQ(q.video_count(), 2u);
  EXPECT_EQ(drain_mixed(q), "V7 V8");
}

TEST(PreviewBatch, PutBackKeepsOlderRowsFirstAndTheNewestTenThousand) {
  PreviewBatch<int> batch;
  for (int i = 0; i < 20; ++i)
    batch.rows.push_back(100'000 + i);  // arrived during the failed write
  std::vector<int> failed;
  for (int i = 0; i < 9'990; ++i) failed.push_back(i);
  // 9,990 returned rows plus 20 waiting make 10,010, so the ten oldest (0 to 9) are dropped and
  // their count is returned. Of the returned rows 9,980 remain, which puts the first newer row at
  // index 9,980.
  EXPECT_EQ(batch.put_back(failed), 10u);
  ASSERT_EQ(batch.rows.size(), 10'000u);
  EXPECT_EQ(batch.rows.front(), 10);
  EXPECT_EQ(batch.rows[9'979], 9'989);
  EXPECT_EQ(batch.rows[9'980], 100'000);
  EXPECT_EQ(batch.rows.back(), 100'019);

  PreviewBatch<int> small;
  small.rows = {7};
  EXPECT_EQ(small.put_back({5, 6}), 0u);
  EXPECT_EQ(small.rows, (std::vector<int>{5, 6, 7}));
}

}  // namespace
}  // namespace qor_media::previews
