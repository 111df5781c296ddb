#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "ffmpeg_fixtures.hpp"
#include "qor/media/frames/ffmpeg.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/picture.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_media::frames {
namespace {

namespace fs = std::filesystem;
using test::ffmpeg;
using test::quoted;

class FfmpegSource : public ::testing::Test {
 protected:
  std::expected<Rgb, FrameError> grab(const fs::path& video) {
    return ffmpeg::FfmpegFrames{}.frame(video);
  }
  qor_testkit::TempDir tmp_{"qor-videoframes"};
};

// Grey levels over time: luma per second of video, held for the half
// second around each whole second, so the frame a grab lands on shows
// which moment it is.
fs::path stepped_video(const fs::path& dir, const std::string& name,
                       const std::string& luma_of_second) {
  const auto out = dir / name;
  ffmpeg("-f lavfi -i color=c=black:s=96x64:r=10:d=20 -vf \"format=yuv420p,geq=lum='" +
         luma_of_second + "':cb=128:cr=128\" -c:v libx264 -qp 0 -pix_fmt yuv420p " + quoted(out));
  return out;
}

TEST_F(FfmpegSource, TheFirstBrightMomentElseTheFirstMoment) {
  QOR_NEED_FFMPEG();
  // Black until 2.5 s, then brighter each second: the grabs at 2 s (dark)
  // and 3 s (bright) give the 3 s frame.
  const auto bright =
      stepped_video(tmp_.path(), "bright.mp4", "if(gte(T\\,2.5)\\,floor(T+0.5)*40\\,16)");
  auto got = grab(bright);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->width, 96u);
  EXPECT_EQ(got->height, 64u);
  // Luma 120 in limited range is about 122 in RGB; 4 s would be about 168.
  EXPECT_NEAR(got->pixels[0], 122, 4);

  // Dark all the way (luma 20, 22, 24 at 2, 3, 4 s): the 2 s frame.
  const auto dark =
      stepped_video(tmp_.path(), "dark.mp4", "if(lt(T\\,4.5)\\,16+2*floor(T+0.5)\\,16)");
  got = grab(dark);
  ASSERT_TRUE(got);
  EXPECT_NEAR(got->pixels[0], 5, 1);
}

// Writes a display matrix into the video track's header of an MP4 made by
// ffmpeg (one track, version 0 header): a, b, c, d in 16.16 fixed point.
void set_track_matrix(const fs::path& mp4, std::int32_t a, std::int32_t b, std::int32_t c,
                      std::int32_t d) {
  std::string bytes = qor_testkit::read_file(mp4);
  const auto at = bytes.find("tkhd");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(bytes[at + 4], 0) << "version 0 header expected";
  // After type, version and flags, four times and IDs, 8 reserved bytes,
  // layer, group, volume and 2 reserved bytes.
  const std::size_t matrix = at + 4 + 4 + 20 + 8 + 8;
  const std::int32_t values[9] = {a, b, 0, c, d, 0, 0, 0, 1 << 30};
  for (int i = 0; i < 9; ++i) {
    const auto v = static_cast<std::uint32_t>(values[i]);
    for (int k = 0; k < 4; ++k) bytes[matrix + i * 4 + k] = char(v >> (24 - 8 * k));
  }
  qor_testkit::write_file(mp4, bytes);
}

TEST_F(FfmpegSource, TurnedUprightLikeTheReferencePlayer) {
  QOR_NEED_FFMPEG();
  constexpr std::int32_t one = 1 << 16;
  struct Case {
    const char* what;
    std::int32_t a, b, c, d;
    bool turned;
  };
  const Case cases[] = {
      {"as stored", one, 0, 0, one, false},   {"quarter turn", 0, one, -one, 0, true},
      {"half turn", -one, 0, 0, -one, false}, {"three quarters", 0, -one, one, 0, true},
      {"mirrored", -one, 0, 0, one, false},   {"upside down mirror", one, 0, 0, -one, false},
      {"transposed", 0, one, one, 0, true},
  };
  qor_testkit::write_ppm(tmp_.path() / "still.ppm", qor_testkit::test_photo(160, 96));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto video = tmp_.path() / ("turned" + std::to_string(n) + ".mp4");
    const auto reference = tmp_.path() / ("reference" + std::to_string(n++) + ".ppm");
    ffmpeg("-loop 1 -framerate 10 -t 3 -i " + quoted(tmp_.path() / "still.ppm") +
           " -c:v libx264 -crf 12 -pix_fmt yuv444p " + quoted(video));
    set_track_matrix(video, c.a, c.b, c.c, c.d);
    // The grabs of a 3 s video are at 0.3, 1.3 and 2.3 s; the picture is
    // bright, so the first is taken.
    ffmpeg("-ss 0.3 -i " + quoted(video) + " -frames:v 1 " + quoted(reference));
    const auto expected = qor_testkit::read_ppm(reference);
    ASSERT_TRUE(expected);
    auto got = grab(video);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->width, c.turned ? 96u : 160u);
    ASSERT_EQ(got->width, expected->width);
    ASSERT_EQ(got->height, expected->height);
    const double psnr = qor_testkit::psnr({got->width, got->height, got->pixels}, *expected);
    EXPECT_GE(psnr, 30.0);
  }
}

TEST_F(FfmpegSource, FilesWithoutAPictureToDecodeHaveNoDecoder) {
  QOR_NEED_FFMPEG();
  const auto audio = tmp_.path() / "song.mp4";
  ffmpeg("-f lavfi -i sine=d=1 -c:a aac " + quoted(audio));
  EXPECT_EQ(grab(audio).error(), FrameError::NoDecoder);

  std::string noise(100'000, '\0');
  std::uint32_t state = 7;
  for (auto& c : noise) c = char((state = state * 1664525u + 1013904223u) >> 24);
  qor_testkit::write_file(tmp_.path() / "noise.mp4", noise);
  EXPECT_EQ(grab(tmp_.path() / "noise.mp4").error(), FrameError::NoDecoder);

  // A concat script would read any file it names.
  qor_testkit::write_file(tmp_.path() / "list.mov",
                          "ffconcat version 1.0\nfile '" + audio.string() + "'\n");
  EXPECT_EQ(grab(tmp_.path() / "list.mov").error(), FrameError::NoDecoder);
}

TEST_F(FfmpegSource, AMissingOrUnreadableFileFails) {
  EXPECT_EQ(grab(tmp_.path() / "gone.mp4").error(), FrameError::Failed);
  EXPECT_EQ(grab(tmp_.path()).error(), FrameError::Failed);
}

// A listener on the loopback address that counts connections made to it.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // Connections waiting to be accepted: the kernel completes a connect to
  // a listening socket by itself, so a made connection is always here.
  int pending() const {
    int n = 0;
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      ::close(c);
      ++n;
    }
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(FfmpegSource, APlaylistPosingAsAVideoOpensNoConnection) {
  QOR_NEED_FFMPEG();
  Listener listener;
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port());
  // The check that the listener works at all: the ffmpeg tool follows the
  // playlist when its protocols allow it.
  const auto playlist = tmp_.path() / "clip.mp4";
  qor_testkit::write_file(
      playlist, "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\n" + url +
                    "/segment.ts\n#EXT-X-ENDLIST\n");
  qor_testkit::run_command(
      "timeout 5 /usr/bin/ffmpeg -nostdin -loglevel quiet -rw_timeout 1000000 "
      "-protocol_whitelist file,http,tcp -i " +
      quoted(playlist) + " -frames:v 1 -f null -");
  EXPECT_GE(listener.pending(), 1);

  EXPECT_EQ(grab(playlist).error(), FrameError::NoDecoder);
  EXPECT_EQ(listener.pending(), 0);
}

}  // namespace
}  // namespace qor_media::frames
