// Writes the mark into an icon theme's folder layout: one PNG for each of
// the theme's sizes and the scalable SVG. scripts/icons runs it to make the
// committed files; nothing in the build runs it.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "qor/desktop/icon/mark.hpp"

namespace fs = std::filesystem;
namespace icon = qor_desktop::icon;

namespace {

bool write_png(const icon::Rgba& picture, const fs::path& file) {
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(picture.bytes.data(), GDK_COLORSPACE_RGB, TRUE, 8, picture.side,
                               picture.side, picture.side * 4, nullptr, nullptr);
  if (pixbuf == nullptr) return false;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr) != FALSE;
  if (!saved) {
    std::fprintf(stderr, "qor-icons: %s: %s\n", file.c_str(),
                 error != nullptr ? error->message : "not written");
    g_clear_error(&error);
  }
  g_object_unref(pixbuf);
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qor-icons <theme folder>\n");
    return 2;
  }
  const fs::path theme = argv[1];
  const std::string file = std::string(icon::kThemeName);
  for (const int side : icon::kThemeSides) {
    const auto folder = theme / (std::to_string(side) + "x" + std::to_string(side)) / "apps";
    fs::create_directories(folder);
    if (!write_png(icon::draw(side), folder / (file + ".png"))) return 1;
  }
  const auto scalable = theme / "scalable" / "apps";
  fs::create_directories(scalable);
  std::ofstream out(scalable / (file + ".svg"), std::ios::binary | std::ios::trunc);
  out << icon::svg();
  out.close();
  if (!out) {
    std::fprintf(stderr, "qor-icons: the scalable icon was not written\n");
    return 1;
  }
  return 0;
}
