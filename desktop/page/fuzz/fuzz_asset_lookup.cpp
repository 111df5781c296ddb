// Any request path: the table answers a miss or exactly the entry of that
// path, never a neighbour's.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/desktop/page/page.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto* entry = qor_desktop::page::find_entry(path);
  if (entry != nullptr && entry->path != path) std::abort();
  return 0;
}
