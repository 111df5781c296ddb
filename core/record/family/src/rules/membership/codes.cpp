// Role and platform codes and the names they go by outside the record.

#include <array>

#include "qor/record/family/rules/membership.hpp"

namespace qor_record::rules::membership {

namespace {

// A name's position is its code minus one, so code 4 reads index 3, "phone". A name inserted in
// the middle would shift the meaning of the codes after it.
constexpr std::array<std::string_view, 5> kRoleNames = {"photo_home", "mirror", "viewer", "phone",
                                                        "browser"};
constexpr std::array<std::string_view, 6> kPlatformNames = {"android", "ios",   "windows",
                                                            "macos",   "linux", "web"};

}  // namespace

// Relies on the computer roles having neighbouring codes.
bool is_computer_role(std::uint64_t code) { return code >= kRolePhotoHome && code <= kRoleViewer; }

std::optional<std::string_view> role_name(std::uint64_t code) {
  // Code 0 has to be caught here: code - 1 is unsigned and would wrap to a huge index.
  if (code < 1 || code > kRoleNames.size()) return std::nullopt;
  return kRoleNames[code - 1];
}

std::optional<std::string_view> platform_name(std::uint64_t code) {
  if (code < 1 || code > kPlatformNames.size()) return std::nullopt;
  return kPlatformNames[code - 1];
}

// A code is known exactly when it has a name, so a longer name array also widens this check.
std::expected<void, std::string> check_role_code(std::uint64_t code) {
  if (!role_name(code)) return std::unexpected(std::string("unknown role"));
  return {};
}

std::expected<void, std::string> check_platform_code(std::uint64_t code) {
  if (!platform_name(code)) return std::unexpected(std::string("unknown platform"));
  return {};
}

}  // namespace qor_record::rules::membership
