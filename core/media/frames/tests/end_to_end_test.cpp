/*
 * Runs a photo job, a job that makes a small preview from an existing large one and a video job
 * through a started PreviewWorker, with inputs made by ffmpeg. The worker reports its previews to
 * a recorder, and once it is idle the test compares the reports with the files in the preview
 * folder. The recorder and the test body share one map under a mutex.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <tuple>

#include "ffmpeg_fixtures.hpp"
#include "qor/media/frames/ffmpeg.hpp"
#include "qor/media/previews/worker.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_media::frames {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qor_media::previews::Hash32;
using test::ffmpeg;
using test::quoted;

// Fills the whole hash with one value, so different numbers give different hashes without hashing
// a file.
Hash32 hash_of(std::uint8_t n) {
  Hash32 h;
  h.bytes.fill(n);
  return h;
}

TEST(PreviewsEndToEnd, PhotoSmallFromLargeAndVideoJobsThroughTheRealWorker) {
  QOR_NEED_FFMPEG();
  qor_testkit::TempDir tmp("qor-previews-e2e");
  const auto folder = tmp.path() / "previews";
  const auto photo = tmp.path() / "photo.jpg";
  const auto video = tmp.path() / "clip.mp4";
  ffmpeg("-f lavfi -i testsrc2=s=2000x1500 -frames:v 1 -q:v 3 " + quoted(photo));
  ffmpeg("-f lavfi -i testsrc2=s=640x360:r=25:d=4 -c:v libx264 -pix_fmt yuv420p " + quoted(video));
  const Hash32 photo_hash = hash_of(1), phone_hash = hash_of(2), video_hash = hash_of(3);
  // A phone's own large preview, as if it had been received.
  fs::create_directories(
      qor_media::previews::preview_path(folder, phone_hash, qor_media::previews::kLargeSize)
          .parent_path());
  ffmpeg("-f lavfi -i testsrc2=s=1600x1200 -frames:v 1 " +
         quoted(qor_media::previews::preview_path(folder, phone_hash,
                                                  qor_media::previews::kLargeSize)));

  // The recorder holds references to these two. They are declared before the worker and so
  // destroyed after it.
  std::mutex mu;
  std::map<std::pair<Hash32, std::uint32_t>, std::vector<std::uint64_t>> recorded;
  auto recorder =
      std::make_shared<const std::function<void(const Hash32&, std::uint32_t, std::uint64_t)>>(
          [&](const Hash32& h, std::uint32_t size, std::uint64_t bytes) {
            std::lock_guard lock(mu);
            recorded[{h, size}].push_back(bytes);
          });
  auto clock = qor_clock::SystemClock::shared();
  auto worker = qor_media::previews::PreviewWorker::start(
      qor_files::SafeFs::make(clock), folder, recorder, clock, platform_with_limit(60, 0, clock));
  ASSERT_TRUE(worker) << worker.error().message();
  worker->push_many_dated(
      {{qor_media::previews::JpegJob{photo, photo_hash, 1}, qor_media::previews::kNewest},
       {qor_media::previews::SmallFromLargeJob{phone_hash}, qor_media::previews::kNewest},
       {qor_media::previews::VideoJob{video, video_hash}, qor_media::previews::kNewest}});
  const auto [idle, done] = worker->wait_idle_for(120s);
  ASSERT_TRUE(idle);
  EXPECT_EQ(done, 3u);

  // Three jobs, five previews: the photo and the video each give both sizes, while the phone's
  // hash gives just 320, as its 1600 file was put there by the test.
  const std::tuple<Hash32, std::uint32_t> expected[] = {{photo_hash, 1600},
                                                        {photo_hash, 320},
                                                        {phone_hash, 320},
                                                        {video_hash, 1600},
                                                        {video_hash, 320}};
  std::lock_guard lock(mu);
  // Equal counts, together with the lookups below, show that nothing beyond the expected pairs was
  // recorded.
  EXPECT_EQ(recorded.size(), std::size(expected));
  for (const auto& [hash, size] : expected) {
    SCOPED_TRACE(hash.text() + " " + std::to_string(size));
    const auto it = recorded.find({hash, size});
    ASSERT_NE(it, recorded.end());
    // One report per hash and size: a preview made twice would have two entries here.
    ASSERT_EQ(it->second.size(), 1u);
    const auto path = qor_media::previews::preview_path(folder, hash, size);
    EXPECT_TRUE(qor_media::previews::is_whole_jpeg(path));
    EXPECT_EQ(fs::file_size(path), it->second[0]);
  }
}

}  // namespace
}  // namespace qor_media::frames
