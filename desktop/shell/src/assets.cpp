#include "qor/desktop/shell/assets.hpp"

#include "qor/desktop/page/page.hpp"

namespace qor_desktop::shell {

std::optional<Asset> find_asset(std::string_view path) {
  if (path == "/" || path.empty()) path = "/index.html";
  const auto* entry = page::find_entry(path);
  if (entry == nullptr) return std::nullopt;
  auto bytes = page::read(*entry);
  if (!bytes) return std::nullopt;
  return Asset{entry->content_type, std::move(*bytes)};
}

std::optional<std::string> check_assets() {
  // Files are decompressed when the window asks for them; here only the
  // table and the blob are checked against each other, and the document
  // read once, so that a damaged program stops at start rather than
  // leaving a window that never draws.
  if (!page::blob_matches_table()) return "the page's packed files do not match their table";
  for (const auto& entry : page::entries()) {
    if (entry.content_type.empty())
      return "the page's file " + std::string(entry.path) + " has no type";
    if (page::find_entry(entry.path) != &entry) {
      return "the page's file " + std::string(entry.path) + " is not found by its path";
    }
  }
  const auto* index = page::find_entry("/index.html");
  if (index == nullptr) return "the page's document is missing";
  if (auto bytes = page::read(*index); !bytes) return bytes.error();
  return std::nullopt;
}

}  // namespace qor_desktop::shell
