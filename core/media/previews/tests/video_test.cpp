/*
 * Runs make_video_previews with a stub frame source on a real temporary folder, and checks the
 * outcome, the files left on disk and the recorder's calls together. The stub's grab count shows
 * whether a run ended before or after it asked for a frame. The fixture is built anew for each
 * test, so folder and records start empty.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "fixtures.hpp"
#include "qor/clock/clock.hpp"
#include "qor/media/previews/video.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_media::previews {
namespace {

namespace fs = std::filesystem;

// A frame source that answers as told and counts its grabs; `during` runs
// inside the grab, as another maker would.
class StubFrames : public VideoFrames {
 public:
  explicit StubFrames(std::expected<Rgb, FrameError> answer) : answer_(std::move(answer)) {}
  std::expected<Rgb, FrameError> frame(const fs::path& video) override {
    ++grabs;
    EXPECT_EQ(video, fs::path("/videos/clip.mov"));
    // Runs before the answer is returned, so whatever it writes is on disk by the time the caller
    // has its frame.
    if (during) during();
    return answer_;
  }
  std::atomic<int> grabs{0};
  std::function<void()> during;

 private:
  std::expected<Rgb, FrameError> answer_;
};

struct Recorded {
  Hash32 hash;
  std::uint32_t size;
  std::uint64_t bytes;
  bool operator==(const Recorded&) const = default;
};

class VideoPreviews : public ::testing::Test {
 protected:
  VideoOutcome make(const std::shared_ptr<VideoFrames>& source) {
    return make_video_previews(fs_, folder_, hash_, "/videos/clip.mov", source, recorder_);
  }
  // 1920 x 1080 scales without rounding: 1080 * 1600 / 1920 = 900 and 1080 * 320 / 1920 = 180.
  static std::shared_ptr<StubFrames> frames() {
    return std::make_shared<StubFrames>(test::as_rgb(qor_testkit::test_photo(1920, 1080)));
  }
  fs::path large() const { return preview_path(folder_, hash_, 1600); }
  fs::path small() const { return preview_path(folder_, hash_, 320); }

  qor_testkit::TempDir tmp_{"qor-previews"};
  qor_files::SafeFs fs_ = qor_files::SafeFs::make(qor_clock::SystemClock::shared());
  fs::path folder_ = tmp_.path() / "previews";
  // Two digits and 62 ones make the 64 hex digits of a 32-byte hash. The result is dereferenced
  // unchecked, so the text must stay valid.
  Hash32 hash_ = *Hash32::from_str("ab" + std::string(62, '1'));
  std::mutex mu_;
  std::vector<Recorded> recorded_;
  // The callback holds this, so it must not be called once the fixture is gone.
  PreviewRecorder recorder_ =
      std::make_shared<const std::function<void(const Hash32&, std::uint32_t, std::uint64_t)>>(
          [this](const Hash32& h, std::uint32_t size, std::uint64_t bytes) {
            std::lock_guard lock(mu_);
            recorded_.push_back({h, size, bytes});
          });
};

TEST_F(VideoPreviews, MakesBothFromAFrameAndRecordsEach) {
  const auto source = frames();
  EXPECT_EQ(make(source), VideoOutcome::made);
  EXPECT_EQ(source->grabs, 1);
  ASSERT_TRUE(is_whole_jpeg(large()));
  ASSERT_TRUE(is_whole_jpeg(small()));
  EXPECT_EQ(test::size_of(test::read_bytes(large())), (std::pair{1600u, 900u}));
  EXPECT_EQ(test::size_of(test::read_bytes(small())), (std::pair{320u, 180u}));
  // The vectors compare in order: the large preview is recorded first, each with its file's size
  // on disk.
  EXPECT_EQ(recorded_, (std::vector<Recorded>{{hash_, 1600, fs::file_size(large())},
                                              {hash_, 320, fs::file_size(small())}}));
  // A second run finds them.
  EXPECT_EQ(make(source), VideoOutcome::skipped);
  // Still one grab: the skip is decided before a frame is asked for.
  EXPECT_EQ(source->grabs, 1);
}

TEST_F(VideoPreviews, AnExistingPreviewOfEitherSizeSkipsWithoutAGrab) {
  for (bool small_only : {true, false}) {
    fs::remove_all(folder_);
    fs::create_directories(small().parent_path());
    // The content is no JPEG; that a file is there is enough for the skip.
    qor_testkit::write_file(small_only ? small() : large(), "x");
    const auto source = frames();
    EXPECT_EQ(make(source), VideoOutcome::skipped);
    EXPECT_EQ(source->grabs, 0);
    // The size that was missing is not filled in.
    EXPECT_EQ(fs::exists(small_only ? large() : small()), false);
  }
  EXPECT_TRUE(recorded_.empty());
}

TEST_F(VideoPreviews, FailuresOfTheSourceAndOfWriting) {
  // A missing source and one that answers NoDecoder give the same outcome.
  EXPECT_EQ(make(nullptr), VideoOutcome::no_decoder);
  EXPECT_EQ(make(std::make_shared<StubFrames>(std::unexpected(FrameError::NoDecoder))),
            VideoOutcome::no_decoder);
  EXPECT_EQ(make(std::make_shared<StubFrames>(std::unexpected(FrameError::Failed))),
            VideoOutcome::failed);
  // A frame shorter than its size says.
  EXPECT_EQ(make(std::make_shared<StubFrames>(Rgb{std::vector<std::uint8_t>(10), 64, 64})),
            VideoOutcome::failed);
  // None of the four failures above got as far as creating the folder. The last frame had 10 bytes
  // where 64 * 64 * 3 = 12288 are needed.
  EXPECT_FALSE(fs::exists(folder_));

  // The hash's sub-folder is taken by a plain file: the write fails (a
  // permission test would not, as the tests run as root).
  fs::create_directories(folder_);
  qor_testkit::write_file(large().parent_path(), "in the way");
  const auto source = frames();
  EXPECT_EQ(make(source), VideoOutcome::failed);
  // The frame was fetched, so the failure comes from the write and not from the source.
  EXPECT_EQ(source->grabs, 1);
  EXPECT_TRUE(recorded_.empty());
}

TEST_F(VideoPreviews, APreviewWrittenDuringTheGrabWins) {
  const auto source = frames();
  source->during = [this] {
    fs::create_directories(small().parent_path());
    qor_testkit::write_file(small(), "the other maker's");
  };
  // The first look found nothing, so this skip depends on looking again after the grab. Neither
  // size is then written, and the other maker's file keeps its content.
  EXPECT_EQ(make(source), VideoOutcome::skipped);
  EXPECT_EQ(qor_testkit::read_file(small()), "the other maker's");
  EXPECT_FALSE(fs::exists(large()));
  EXPECT_TRUE(recorded_.empty());
}

}  // namespace
}  // namespace qor_media::previews
