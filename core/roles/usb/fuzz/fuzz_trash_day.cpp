// libFuzzer target for a day's trash.json: any bytes are refused or give a
// list that writes back and reads again to the same list; what the list
// names is safe only when every part of its path is.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/roles/usb/trash.hpp"

using namespace qor_roles::usb::trash;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = parse_trash_file(text, "trash.json");
  if (!file) return 0;
  for (const auto& item : file->items) {
    if (is_safe_rel(item.path)) {
      if (item.path.find("..") != std::string::npos &&
          (item.path == ".." || item.path.starts_with("../") || item.path.ends_with("/..") ||
           item.path.find("/../") != std::string::npos))
        std::abort();
      if (item.path.front() == '/' || item.path.back() == '/') std::abort();
    }
  }
  std::string out;
  try {
    out = nlohmann::ordered_json(*file).dump(2);
  } catch (const nlohmann::json::exception&) {
    std::abort();
  }
  auto back = parse_trash_file(out, "trash.json");
  if (!back || !(*back == *file)) std::abort();
  return 0;
}
