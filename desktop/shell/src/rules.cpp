/*
 * Works out the window's first size and judges addresses and links by their text alone, with no
 * state kept between calls.
 */
#include "qor/desktop/shell/rules.hpp"

#include <algorithm>
#include <array>

#include "qor/text/properties.hpp"
#include "qor/text/utf8.hpp"

namespace qor_desktop::shell {

Size initial_size(std::optional<Size> primary, double scale) {
  // Written as a negation so that a NaN scale is caught too.
  if (!primary || !(scale > 0.0)) return kMaxSize;
  const auto side = [scale](int physical, double share, int lo, int hi) {
    // For example, 2560 × 1440 at scale 2 is 1280 × 720 points, which gives 1152 × 612. Clamping
    // comes before the cast, so the value always fits an int.
    const double points = static_cast<double>(physical) / scale * share;
    return static_cast<int>(std::clamp(points, static_cast<double>(lo), static_cast<double>(hi)));
  };
  return {side(primary->width, 0.9, kMinSize.width, kMaxSize.width),
          side(primary->height, 0.85, kMinSize.height, kMaxSize.height)};
}

bool is_own_page(std::string_view url) {
  // "qor://localhost" followed by the end, a path, a query or a fragment:
  // "qor://localhost.example/" and "qor://localhost@evil/" are not ours.
  constexpr std::string_view prefix = "qor://localhost";
  if (url.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  const auto rest = url.substr(prefix.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool link_allowed(std::string_view link) {
  if (!link.starts_with("https://") && !link.starts_with("http://")) return false;
  // Must come before the loop, which trusts each lead byte for the length and would otherwise read
  // past the end on a cut-off sequence.
  if (!qor_text::is_valid_utf8(link)) return false;
  for (std::size_t i = 0; i < link.size();) {
    const auto c = static_cast<unsigned char>(link[i]);
    char32_t cp = 0;
    std::size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6) {
      cp = c & 0x1f, n = 2;
    } else if ((c >> 4) == 0xe) {
      cp = c & 0x0f, n = 3;
    } else {
      cp = c & 0x07, n = 4;
    }
    // Each further byte adds six bits: E3 80 80 starts as 3, becomes 0xC0, then 0x3000, the
    // ideographic space, and is refused.
    for (std::size_t k = 1; k < n; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(link[i + k]) & 0x3f);
    if (qor_text::is_white_space(cp)) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> site_link(std::string_view page) {
  constexpr std::array<std::string_view, 3> pages{"terms", "whats-new", "privacy"};
  if (std::find(pages.begin(), pages.end(), page) == pages.end()) return std::nullopt;
  return std::string(kSite) + "/" + std::string(page);
}

}  // namespace qor_desktop::shell
