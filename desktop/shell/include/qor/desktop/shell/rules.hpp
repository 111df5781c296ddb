#pragma once
// The fixed facts of the desktop window: where its page comes from, what
// that page may load and where it may go, its first size, and which links
// the program hands to the system's opener.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor_desktop::shell {

inline constexpr std::string_view kScheme = "qor";
inline constexpr std::string_view kOrigin = "qor://localhost";
inline constexpr std::string_view kPageUrl = "qor://localhost/index.html";
inline constexpr std::string_view kTitle = "Quorrel";
inline constexpr std::string_view kWindowLabel = "main";
// Web-view data and the window's place live in this per-user folder.
inline constexpr std::string_view kAppFolder = "org.quorrel.Quorrel";
inline constexpr std::string_view kSite = "https://quorrel.app";
inline constexpr std::string_view kOpener = "/usr/bin/xdg-open";

// The page's content security policy. The scripts the shell injects are not
// page scripts and are not held to it.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; "
    "img-src 'self' data: http://127.0.0.1:*; media-src 'self' http://127.0.0.1:*; "
    "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*";

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
inline constexpr Size kMinSize{900, 600};
inline constexpr Size kMaxSize{1280, 800};

// The first inner size in logical points from the primary monitor's
// physical size and scale: 0.9 × 0.85 of it, within 900 × 600 and
// 1280 × 800. No monitor, or a scale of 0 or less: 1280 × 800.
Size initial_size(std::optional<Size> primary_physical, double scale);

// Whether the window may load `url`: scheme "qor" and host "localhost" only.
bool is_own_page(std::string_view url);

// Whether `link` may be handed to the opener: "https://" or "http://" as
// written, valid UTF-8, and no white space of any kind anywhere.
bool link_allowed(std::string_view link);

// The site page's address for "terms", "whats-new" or "privacy"; none for
// any other name.
std::optional<std::string> site_link(std::string_view page);

}  // namespace qor_desktop::shell
