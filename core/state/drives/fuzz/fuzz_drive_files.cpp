// libFuzzer target for internal-kinds.json and second-drives.json as read
// from the library's cache folder: any bytes read as a kind or none and as
// a list of marks that writes back and reads again to the same list.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/state/drives/drive_files.hpp"

using namespace qor_state::drives;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)internal_kind_in(bytes, "maaaaaaaaaaaaaaaaaaaaaaaaaa");
  (void)internal_kind_in(bytes, std::string_view("\xff", 1));
  const auto tags = second_drive_tags_in(bytes);
  if (second_drive_tags_in(second_drive_tags_text(tags)) != tags) std::abort();
  return 0;
}
