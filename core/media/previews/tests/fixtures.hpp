#pragma once
// Test pictures written as JPEG files by the system's reference tools
// (cjpeg, Pillow, exiftool), so that the decoding side is checked on files
// our own encoder did not make.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qor/media/previews/decode.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/picture.hpp"

namespace qor_media::previews::test {

namespace fs = std::filesystem;

inline bool have_reference_tools() {
  for (const char* tool :
       {"/usr/bin/cjpeg", "/usr/bin/djpeg", "/usr/bin/python3", "/usr/bin/exiftool"}) {
    if (!qor_testkit::have_tool(tool)) return false;
  }
  return true;
}

#define QOR_NEED_REFERENCE_TOOLS()                            \
  do {                                                        \
    if (!::qor_media::previews::test::have_reference_tools()) \
      GTEST_SKIP() << "run scripts/setup first";              \
  } while (0)

// `extra` are further cjpeg options, such as "-grayscale".
inline fs::path cjpeg(const fs::path& dir, const std::string& name, const qor_testkit::Picture& p,
                      int quality = 90, const std::string& extra = "") {
  const auto ppm = dir / (name + ".ppm");
  qor_testkit::write_ppm(ppm, p);
  const auto out = dir / name;
  const auto r =
      qor_testkit::run_command("/usr/bin/cjpeg -quality " + std::to_string(quality) + " " + extra +
                               " -outfile '" + out.string() + "' '" + ppm.string() + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  fs::remove(ppm);
  return out;
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  const auto text = qor_testkit::read_file(path);
  return {text.begin(), text.end()};
}

inline void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  qor_testkit::write_file(path, std::string(bytes.begin(), bytes.end()));
}

// A JPEG's pixels at full size.
inline Rgb full(const std::vector<std::uint8_t>& jpeg) {
  auto r = decode_jpeg_bytes(jpeg, 65535);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r.value_or(Rgb{});
}

inline std::pair<std::uint32_t, std::uint32_t> size_of(const std::vector<std::uint8_t>& jpeg) {
  const Rgb p = full(jpeg);
  return {p.width, p.height};
}

inline qor_testkit::Picture as_picture(const Rgb& rgb) {
  return {rgb.width, rgb.height, rgb.pixels};
}
inline Rgb as_rgb(const qor_testkit::Picture& p) { return {p.rgb, p.width, p.height}; }

}  // namespace qor_media::previews::test
