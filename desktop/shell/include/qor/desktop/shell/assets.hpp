#pragma once
// The page's files, built into the program and served under qor://localhost.

#include <optional>
#include <string>
#include <string_view>

namespace qor_desktop::shell {

struct Asset {
  std::string_view content_type;
  std::string bytes;  // decompressed for this request; the answer owns them
};

// The file at `path` ("/index.html", "/assets/…"; "/" is the document);
// none for any other path, or for a file that does not decompress.
std::optional<Asset> find_asset(std::string_view path);

// Whether the packed page is whole: its table matches the blob, every file
// is found by its path, and the document reads back; the reason when not.
std::optional<std::string> check_assets();

}  // namespace qor_desktop::shell
