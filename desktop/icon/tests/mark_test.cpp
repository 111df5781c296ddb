// The committed theme icons are the mark the tray draws: each PNG holds
// exactly the pixels of the drawing at its size, the SVG is the drawing's
// own text, and a renderer of SVG that is not ours draws from it what the
// drawing draws.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "qor/desktop/icon/mark.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace icon = qor_desktop::icon;

fs::path theme() { return fs::path(qor_testing::source_dir()) / "desktop/icon/data/hicolor"; }

// The file's pixels as the drawing keeps them, or an empty picture.
icon::Rgba load(const fs::path& file) {
  GError* error = nullptr;
  GdkPixbuf* p = gdk_pixbuf_new_from_file(file.c_str(), &error);
  if (p == nullptr) {
    ADD_FAILURE() << file << ": " << (error != nullptr ? error->message : "not read");
    g_clear_error(&error);
    return {};
  }
  icon::Rgba out;
  const int side = gdk_pixbuf_get_width(p);
  if (gdk_pixbuf_get_height(p) == side && gdk_pixbuf_get_n_channels(p) == 4 &&
      gdk_pixbuf_get_bits_per_sample(p) == 8) {
    out.side = side;
    const int stride = gdk_pixbuf_get_rowstride(p);
    const guchar* px = gdk_pixbuf_read_pixels(p);
    for (int y = 0; y < side; ++y)
      out.bytes.insert(out.bytes.end(), px + y * stride, px + y * stride + side * 4);
  }
  g_object_unref(p);
  return out;
}

TEST(ThemeIcon, EachSizeIsTheDrawingAtThatSize) {
  for (const int side : icon::kThemeSides) {
    const auto file = theme() / (std::to_string(side) + "x" + std::to_string(side)) / "apps" /
                      (std::string(icon::kThemeName) + ".png");
    const auto committed = load(file);
    const auto drawn = icon::draw(side);
    ASSERT_EQ(committed.side, side) << file;
    EXPECT_TRUE(committed.bytes == drawn.bytes)
        << file << " is not the mark at " << side << " pixels: run scripts/icons";
  }
}

TEST(ThemeIcon, TheScalableIconIsTheDrawingsOwn) {
  const auto file = theme() / "scalable/apps" / (std::string(icon::kThemeName) + ".svg");
  EXPECT_EQ(qor_testkit::read_file(file), icon::svg()) << "run scripts/icons";
}

// librsvg's rasteriser against ours: the same disc, ring and colours, with
// edges anti-aliased a little differently.
TEST(ThemeIcon, AnotherRendererDrawsTheScalableIconAsTheMark) {
  if (!qor_testkit::have_tool("/usr/bin/rsvg-convert")) GTEST_SKIP() << "no rsvg-convert";
  qor_testkit::TempDir tmp;
  const auto png = tmp.path() / "64.png";
  const auto svg = theme() / "scalable/apps" / (std::string(icon::kThemeName) + ".svg");
  const auto r = qor_testkit::run_command("/usr/bin/rsvg-convert -w 64 -h 64 -o '" + png.string() +
                                          "' '" + svg.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto theirs = load(png);
  const auto ours = icon::draw(64);
  ASSERT_EQ(theirs.side, 64);
  long total = 0;
  for (std::size_t i = 0; i < ours.bytes.size(); i += 4) {
    const int alpha = ours.bytes[i + 3];
    const int their_alpha = theirs.bytes[i + 3];
    EXPECT_LE(std::abs(alpha - their_alpha), 64) << "pixel " << i / 4;
    total += std::abs(alpha - their_alpha);
    // Colour counts where both draw it nearly opaque.
    if (alpha < 250 || their_alpha < 250) continue;
    for (int c = 0; c < 3; ++c) {
      const int d = std::abs(ours.bytes[i + c] - theirs.bytes[i + c]);
      EXPECT_LE(d, 100) << "pixel " << i / 4 << " channel " << c;
      total += d;
    }
  }
  // Mostly the same pixels: a moved edge or another colour is far more.
  EXPECT_LT(static_cast<double>(total) / (64 * 64), 3.0);
}

}  // namespace
