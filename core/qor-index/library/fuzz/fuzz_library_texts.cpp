// libFuzzer target for the texts the library reads from outside: the
// waiting renames file and photo list cursors. Whatever is taken must be
// well formed: a rename's folder name is one name, the list writes back
// to a text that reads to the same list, and a cursor writes back
// to a text that reads to the same position.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/index/library/folder_checks.hpp"
#include "qor/index/library/folder_renames.hpp"
#include "qor/index/library/pages.hpp"

using namespace qor_index::library;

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
  return 0;
}
