#pragma once
// The program's mark: a blue disc with a lighter ring, the one picture the
// tray, the window list and the desktop's menus show. It is drawn from a
// handful of numbers on a 44-unit square, so that every size and the
// scalable file come from the same drawing.

#include <cstdint>
#include <string>
#include <vector>

namespace qor_desktop::icon {

// The square the drawing's numbers are given on, and the tray's side.
inline constexpr int kDesignSide = 44;

// The theme's fixed sizes, in pixels (hicolor's <side>x<side>/apps).
inline constexpr int kThemeSides[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

// The icon's name in the icon theme and the desktop entry's Icon key.
inline constexpr const char* kThemeName = "quorrel";

// Rows of side × side pixels, each four bytes: red, green, blue and an
// alpha that does not scale the colour (as GdkPixbuf keeps them).
struct Rgba {
  int side = 0;
  std::vector<std::uint8_t> bytes;
};

// The mark at `side` pixels, its edges anti-aliased over one pixel.
// `side` is between 1 and 4096.
Rgba draw(int side);

// The same drawing as an SVG document.
std::string svg();

}  // namespace qor_desktop::icon
