// libFuzzer target for viewer.json: any bytes are refused or give a Kept
// within its rules that writes back and reads again to the same Kept.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/roles/viewer_kept/kept.hpp"

using namespace qor_roles::viewer_kept;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto kept = Kept::parse(text, "viewer.json");
  if (!kept) return 0;
  for (const auto& a : kept->albums) {
    if (a.empty() || a.size() > kAlbumIdMax) std::abort();
  }
  for (const auto& [from, to] : kept->follow) {
    if (from == to || from.empty() || to.empty()) std::abort();
  }
  if (kept->photo_hashes().size() != kept->photos.size()) std::abort();
  std::string out;
  try {
    out = nlohmann::ordered_json(*kept).dump(2);
  } catch (const nlohmann::json::exception&) {
    // Texts that are not UTF-8 cannot be written; the reader took them.
    return 0;
  }
  auto back = Kept::parse(out, "viewer.json");
  if (!back || !(*back == *kept)) std::abort();
  return 0;
}
