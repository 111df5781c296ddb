#include "qor/desktop/icon/mark.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace qor_desktop::icon {

namespace {

struct Colour {
  std::uint8_t r, g, b;
};

// On the 44-unit square: the disc's edge and the ring's two edges, all
// centred in it.
constexpr double kCentre = kDesignSide / 2.0;
constexpr double kDiscRadius = 20.0;
constexpr double kRingInner = 12.0;
constexpr double kRingOuter = 16.0;
constexpr Colour kDisc{0x2b, 0x5d, 0x8a};
constexpr Colour kRing{0xf2, 0xc1, 0x4e};

// How much of a pixel `inside` units within an edge covers, for pixels
// `unit` units wide: half at the edge itself, all one pixel further in.
double coverage(double inside, double unit) { return std::clamp(inside / unit + 0.5, 0.0, 1.0); }

std::uint8_t mix(std::uint8_t from, std::uint8_t to, double t) {
  return static_cast<std::uint8_t>(std::lround(from + (to - from) * t));
}

}  // namespace

Rgba draw(int side) {
  if (side < 1 || side > 4096) throw std::invalid_argument("icon side out of range");
  Rgba out{side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side * 4)};
  const double unit = static_cast<double>(kDesignSide) / side;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // The pixel's centre on the design square.
      const double d = std::hypot((x + 0.5) * unit - kCentre, (y + 0.5) * unit - kCentre);
      const double ring = coverage(std::min(d - kRingInner, kRingOuter - d), unit);
      std::uint8_t* p = out.bytes.data() + (static_cast<std::size_t>(y) * side + x) * 4;
      p[0] = mix(kDisc.r, kRing.r, ring);
      p[1] = mix(kDisc.g, kRing.g, ring);
      p[2] = mix(kDisc.b, kRing.b, ring);
      p[3] = static_cast<std::uint8_t>(std::lround(255.0 * coverage(kDiscRadius - d, unit)));
    }
  }
  return out;
}

std::string svg() {
  const auto hex = [](Colour c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); };
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{side}\" height=\"{side}\" "
      "viewBox=\"0 0 {side} {side}\">\n"
      "  <circle cx=\"{c}\" cy=\"{c}\" r=\"{disc}\" fill=\"{disc_colour}\"/>\n"
      "  <circle cx=\"{c}\" cy=\"{c}\" r=\"{ring}\" fill=\"none\" stroke=\"{ring_colour}\" "
      "stroke-width=\"{width}\"/>\n"
      "</svg>\n",
      fmt::arg("side", kDesignSide), fmt::arg("c", kCentre), fmt::arg("disc", kDiscRadius),
      fmt::arg("disc_colour", hex(kDisc)), fmt::arg("ring", (kRingInner + kRingOuter) / 2),
      fmt::arg("ring_colour", hex(kRing)), fmt::arg("width", kRingOuter - kRingInner));
}

}  // namespace qor_desktop::icon
