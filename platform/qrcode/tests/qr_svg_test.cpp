// The drawing read back by independent tools: rsvg-convert renders it and
// zbarimg decodes the picture.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "qor/qrcode/qr_svg.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_qrcode {
namespace {

struct Size {
  int width = 0;
  int height = 0;
  int view = 0;
};

Size size_of(const std::string& svg) {
  std::smatch m;
  Size s;
  const std::regex re("width=\"(\\d+)\" height=\"(\\d+)\" viewBox=\"0 0 (\\d+) \\3\"");
  if (std::regex_search(svg, m, re)) {
    s.width = std::stoi(m[1]);
    s.height = std::stoi(m[2]);
    s.view = std::stoi(m[3]);
  }
  return s;
}

// What zbarimg reads from the drawing, rendered to PNG by rsvg-convert.
std::string decoded(const std::string& svg) {
  qor_testkit::TempDir dir("qor-qrcode");
  const auto in = dir.path() / "code.svg";
  const auto png = dir.path() / "code.png";
  qor_testkit::write_file(in, svg);
  const auto render =
      qor_testkit::run_command("rsvg-convert -o '" + png.string() + "' '" + in.string() + "'");
  EXPECT_EQ(render.status, 0) << render.err;
  const auto read = qor_testkit::run_command("zbarimg -q --raw '" + png.string() + "'");
  EXPECT_EQ(read.status, 0) << read.err;
  return read.out;
}

bool tools_present() {
  return qor_testkit::have_tool("/usr/bin/rsvg-convert") &&
         qor_testkit::have_tool("/usr/bin/zbarimg");
}

TEST(QrSvg, ReadsBackAsExactlyTheTextAtEverySize) {
  if (!tools_present())
    GTEST_SKIP() << "rsvg-convert and zbarimg are needed (librsvg2-bin, zbar-tools)";
  const std::string links[] = {
      "qor://pair?v=1&f=fabcdefghijklmnopqrstuvwxy&d=dabc&a=192.168.1.20:47801",
      "x",
      "qor://reconnect?v=1&f=f" + std::string(26, 'q') + "&d=d" + std::string(52, 'a') +
          "&a=192.168.1.20:47801,10.0.0.7:47802,[2001:db8::1]:47801,172.16.0.9:47803",
      std::string(1200, 'Z'),
  };
  for (const auto& link : links) {
    const std::string svg = qr_svg(link);
    ASSERT_FALSE(svg.empty()) << link;
    EXPECT_EQ(decoded(svg), link + "\n");
  }
}

TEST(QrSvg, ShapeOfTheDocument) {
  const std::string svg = qr_svg("qor://pair?v=1");
  EXPECT_TRUE(svg.starts_with("<svg role=\"img\" aria-label=\"QR code\" ")) << svg.substr(0, 80);
  EXPECT_TRUE(svg.ends_with("</svg>"));
  EXPECT_EQ(svg.find("<?xml"), std::string::npos);
  EXPECT_NE(svg.find("shape-rendering=\"crispEdges\""), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#ffffff\""), std::string::npos);
  EXPECT_NE(svg.find("<path fill=\"#111111\""), std::string::npos);

  // Version 1 is 21 modules, 29 with the quiet zone: 9 px a module gives
  // 261 px, the smallest side of at least 250.
  const Size s = size_of(svg);
  EXPECT_EQ(s.width, 261);
  EXPECT_EQ(s.height, 261);
  EXPECT_EQ(s.view, 261);

  // A big version stays at least 250 px with modules of one pixel or more.
  const Size big = size_of(qr_svg(std::string(2000, 'a')));
  EXPECT_GE(big.width, 250);
  EXPECT_EQ(big.width, big.view);
}

TEST(QrSvg, TextThatCannotBeEncodedGivesNothing) {
  EXPECT_EQ(qr_svg(""), "");
  // Level M holds at most 2331 bytes (version 40).
  EXPECT_EQ(qr_svg(std::string(2332, '\xff')), "");
  EXPECT_FALSE(qr_svg(std::string(2331, '\xff')).empty());
}

}  // namespace
}  // namespace qor_qrcode
