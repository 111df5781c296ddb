// libFuzzer target for the texts the library reads from outside: the
// waiting renames file and photo list cursors. Whatever is taken must be
// well formed: a rename's folder name is one name, the list writes back
// to a text that reads to the same list, a cursor writes back
// to a text that reads to the same position, and a photo's original name
// gives a cache file in its hash's folder whose name reads back to the hash.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "qor/library/core/folder_checks.hpp"
#include "qor/library/core/folder_renames.hpp"
#include "qor/library/core/pages.hpp"
#include "qor/library/core/viewer_cache.hpp"

using namespace qor_library::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto renames = parse_waiting_renames(text);
  for (const auto& rename : renames) {
    if (!is_one_folder_name(rename.from)) std::abort();
  }
  // The list written back reads as the same list.
  if (auto written = waiting_renames_text(renames);
      !written || parse_waiting_renames(*written) != renames) {
    std::abort();
  }
  if (auto cursor = parse_cursor(text)) {
    auto again = parse_cursor(cursor_text(*cursor));
    if (!again || again->capture_ms != cursor->capture_ms || again->hash != cursor->hash)
      std::abort();
  }
  qor_record::ids::Hash32 hash;
  std::memcpy(hash.bytes.data(), data, std::min(size, hash.bytes.size()));
  const std::string ext = viewer::cache_ext(text);
  if (!ext.empty()) {
    const bool lower_or_digit = std::all_of(ext.begin() + 1, ext.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
    if (ext[0] != '.' || ext.size() < 2 || ext.size() > 17 || !lower_or_digit) std::abort();
  }
  const std::filesystem::path cache = "/library/.qor/cache";
  const std::string hex = hash.text();
  const auto path = viewer::cache_file(cache, hash, text);
  if (path != cache / "originals" / hex.substr(0, 2) / (hex + ext)) std::abort();
  if (viewer::cache_hash_of(path.filename().string()) != hash) std::abort();
  return 0;
}
