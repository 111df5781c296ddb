#pragma once
// A text drawn as a QR code in an SVG document, ready to be placed in the
// page as it is.

#include <string>
#include <string_view>

namespace qor_qrcode {

// The text's bytes as a QR code at error correction level M in the
// smallest version that holds them: dark modules "#111111" on "#ffffff",
// a quiet zone of 4 modules, square modules of the smallest whole number
// of pixels that makes the image at least 250 pixels wide. The document
// starts with "<svg role=\"img\" aria-label=\"QR code\"". Empty when the
// text cannot be encoded (empty, or too long for any version).
std::string qr_svg(std::string_view text);

}  // namespace qor_qrcode
