/*
 * Encodes the text with libqrencode and writes the symbol as one SVG string: a white square with
 * all dark modules in a single path over it. Modules are scaled by a whole number, so every
 * coordinate is a whole pixel.
 */
#include "qor/qrcode/qr_svg.hpp"

#include <qrencode.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

namespace qor_qrcode {
namespace {

constexpr int kQuietZone = 4;
constexpr int kMinSide = 250;

// The C library allocates the symbol, so it must be released with QRcode_free, not delete.
struct FreeCode {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::string qr_svg(std::string_view text) {
  if (text.empty()) return {};
  // QRcode_encodeData takes the bytes as they are (8-bit mode where it
  // pays), so a link is drawn exactly as written.
  std::unique_ptr<QRcode, FreeCode> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  // The library returns null when it cannot encode, for instance when the text is too long.
  if (!code || code->width <= 0) return {};

  const int width = code->width;
  const int modules = width + 2 * kQuietZone;
  // Division rounded up: 33 modules give (250 + 32) / 33 = 8, a side of 264.
  const int scale = std::max(1, (kMinSide + modules - 1) / modules);
  const std::string side = std::to_string(modules * scale);
  const std::string s = std::to_string(scale);

  std::string out;
  out.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(width) * 6 + 400);
  out +=
      "<svg role=\"img\" aria-label=\"QR code\" xmlns=\"http://www.w3.org/2000/svg\" "
      "version=\"1.1\" width=\"";
  out += side + "\" height=\"" + side + "\" viewBox=\"0 0 " + side + " " + side +
         "\" shape-rendering=\"crispEdges\">";
  out += "<rect x=\"0\" y=\"0\" width=\"" + side + "\" height=\"" + side + "\" fill=\"#ffffff\"/>";
  out += "<path fill=\"#111111\" d=\"";
  // One rectangle per horizontal run of dark modules keeps the path short.
  for (int y = 0; y < width; ++y) {
    // One byte per module, row after row; bit 0 alone tells dark from light.
    const unsigned char* row = code->data + static_cast<std::ptrdiff_t>(y) * width;
    for (int x = 0; x < width;) {
      if ((row[x] & 1) == 0) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < width && (row[x + run] & 1) != 0) ++run;
      // At scale 8, a run of 3 from the top left corner gives "M32 32h24v8h-24z".
      out += 'M' + std::to_string((x + kQuietZone) * scale) + ' ' +
             std::to_string((y + kQuietZone) * scale) + 'h' + std::to_string(run * scale) + 'v' +
             s + 'h' + '-' + std::to_string(run * scale) + 'z';
      x += run;
    }
  }
  out += "\"/></svg>";
  return out;
}

}  // namespace qor_qrcode
