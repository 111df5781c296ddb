#pragma once
// The page's files, built into the program and served under qor://localhost.

#include <optional>
#include <string_view>

namespace qor_desktop::shell {

struct Asset {
  std::string_view content_type;
  std::string_view bytes;
};

// The file at `path` ("/index.html", ...); none for any other path.
std::optional<Asset> find_asset(std::string_view path);

}  // namespace qor_desktop::shell
