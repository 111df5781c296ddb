// libFuzzer target for the sidecar reader: any bytes are refused or read as
// a sidecar that is written and read back to the same value, and a sidecar
// is always the same item as itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/library/incoming/part_meta.hpp"

using namespace qor_library::incoming;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = read_sidecar(text);
  if (!meta) return 0;
  if (meta->v != kPartMetaVersion || !PartMeta::same_item(*meta, *meta)) std::abort();
  if (meta->capture && meta->capture->offset_min &&
      (*meta->capture->offset_min > kMaxOffsetMin || *meta->capture->offset_min < -kMaxOffsetMin)) {
    std::abort();
  }
  std::string again;
  try {
    again = nlohmann::ordered_json(*meta).dump(2);
  } catch (const nlohmann::json::exception&) {
    // Texts that are not UTF-8 cannot be written back; the reader takes
    // them as JSON allows and the writer refuses them.
    return 0;
  }
  auto back = read_sidecar(again);
  if (!back || !(*back == *meta)) std::abort();
  return 0;
}
