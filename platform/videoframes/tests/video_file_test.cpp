/*
 * Runs VideoFile against real clips that the ffmpeg program makes in a temporary folder. The tests
 * open each clip, then compare duration, frame size and error codes with what the clip was made to
 * be. Without the ffmpeg tool they are skipped.
 */
#include <gtest/gtest.h>

#include <string>

#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/videoframes/video_file.hpp"

namespace {

namespace fs = std::filesystem;
using qor_videoframes::GrabError;
using qor_videoframes::VideoFile;

// ASSERT_EQ returns from this helper only, which is why it must be void: after a failure the
// calling test still runs on.
void ffmpeg(const std::string& args) {
  const auto r =
      qor_testkit::run_command("/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -y " + args);
  ASSERT_EQ(r.status, 0) << r.err;
}

class VideoFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qor_testkit::have_tool("/usr/bin/ffmpeg")) GTEST_SKIP() << "run scripts/setup first";
  }
  qor_testkit::TempDir tmp_{"qor-video-file"};
};

TEST_F(VideoFileTest, ContainersTheLibraryKeepsOpenWithTheirDuration) {
  // The file name's ending picks the container, as no -f is given for the output.
  const std::pair<const char*, const char*> cases[] = {
      {"a.mp4", "-c:v libx264"}, {"a.mov", "-c:v mpeg4"}, {"a.mkv", "-c:v libx264"},
      {"a.webm", "-c:v libvpx"}, {"a.avi", "-c:v mpeg4"}, {"a.m2ts", "-c:v mpeg2video"},
  };
  for (const auto& [name, codec] : cases) {
    SCOPED_TRACE(name);
    const auto path = tmp_.path() / name;
    ffmpeg(std::string("-f lavfi -i testsrc2=s=64x48:r=10:d=3 ") + codec + " '" + path.string() +
           "'");
    auto file = VideoFile::open(path);
    ASSERT_TRUE(file);
    const auto d = file->duration_seconds();
    ASSERT_TRUE(d);
    // 0.2 s is two frames at 10 frames a second.
    EXPECT_NEAR(*d, 3.0, 0.2);
    // Out of order on purpose: 1.0 after 2.5 makes the same open file go backwards.
    for (const double t : {0.3, 2.5, 1.0}) {
      auto frame = file->frame_at(t);
      ASSERT_TRUE(frame) << t;
      EXPECT_EQ(frame->width, 64u);
      EXPECT_EQ(frame->height, 48u);
      EXPECT_EQ(frame->rgb.size(), 64u * 48 * 3);
    }
    // Past the end there is no frame at or after the time.
    EXPECT_EQ(file->frame_at(30).error(), GrabError::Failed);
  }
}

TEST_F(VideoFileTest, OtherFormatsAreRefusedAsWithoutDecoder) {
  // Containers FFmpeg reads but the library does not keep as videos.
  const auto gif = tmp_.path() / "a.mp4";
  // -f overrides the ending, so the name says mp4 while the bytes are a GIF; only the content can
  // give it away.
  ffmpeg("-f lavfi -i testsrc2=s=64x48:r=10:d=1 -f gif '" + gif.string() + "'");
  EXPECT_EQ(VideoFile::open(gif).error(), GrabError::NoDecoder);
  const auto flv = tmp_.path() / "b.mp4";
  ffmpeg("-f lavfi -i testsrc2=s=64x48:r=10:d=1 -f flv '" + flv.string() + "'");
  EXPECT_EQ(VideoFile::open(flv).error(), GrabError::NoDecoder);
}

TEST_F(VideoFileTest, APathThatLooksLikeAUrlIsStillAFile) {
  const auto dir = tmp_.path() / "http:";
  fs::create_directories(dir);
  const auto path = dir / "clip.mp4";
  ffmpeg("-f lavfi -i testsrc2=s=64x48:r=10:d=1 -c:v libx264 '" + path.string() + "'");
  const auto before = fs::current_path();
  // The path has to be relative to begin with "http:". The working folder belongs to the whole
  // process, so it is put back before the expectation is checked.
  fs::current_path(tmp_.path());
  const bool opened = VideoFile::open("http:/clip.mp4").has_value();
  fs::current_path(before);
  EXPECT_TRUE(opened);
}

}  // namespace
