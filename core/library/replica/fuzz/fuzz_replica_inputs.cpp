// libFuzzer target for what another computer's replica list hands us: a
// relative path and a local capture text. Every input gives an answer; an
// accepted path is made of plain names only.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/library/names/names.hpp"
#include "qor/library/replica/item.hpp"
#include "qor/library/replica/paths.hpp"

using namespace qor_library::replica;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto [year, month] = year_and_month(text);
  if (year > 9999 || month > 99) std::abort();

  if (auto path = safe_rel_path(text)) {
    if (path->folders.empty() || path->file.empty()) std::abort();
    if (qor_library::names::is_reserved_top(path->folders.front())) std::abort();
    auto plain = [](std::string_view name) {
      return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
             name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
    };
    for (const auto& folder : path->folders) {
      if (!plain(folder)) std::abort();
    }
    if (!plain(path->file)) std::abort();
  }
  return 0;
}
