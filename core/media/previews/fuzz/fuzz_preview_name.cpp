// File names found in the previews folder: a name that parses must be the
// one the name rule writes for what it parsed to.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/media/previews/names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const auto parsed = qor_media::previews::parse_preview_name(name);
  if (!parsed) return 0;
  const auto again = qor_media::previews::parse_preview_name(
      qor_media::previews::preview_path("p", parsed->hash, parsed->size).filename().string());
  if (!again || *again != *parsed) std::abort();
  return 0;
}
