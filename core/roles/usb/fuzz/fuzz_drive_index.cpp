// libFuzzer target for the drive index file: any bytes give an index (empty
// when unreadable) whose three maps agree, and whose saved document reads
// back to the same index.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/library/qordir/json_file.hpp"
#include "qor/roles/usb/drive_index.hpp"

using namespace qor_roles::usb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = qor_library::qordir::parse_json(text);
  if (!value) return 0;
  const DriveIndex index = DriveIndex::from_document(*value);
  for (const auto& [path, file] : index.files()) {
    const auto& paths = index.paths_of_hash(file.hash);
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) std::abort();
    if (!index.path_of_key(path)) std::abort();
    auto smallest = index.path_of_hash(file.hash);
    if (!smallest || *smallest > path) std::abort();
  }
  std::string out;
  try {
    out = index.document().dump(2);
  } catch (const nlohmann::json::exception&) {
    // A path that is not UTF-8 cannot be written as JSON; the reader never
    // accepts one either.
    std::abort();
  }
  auto again = qor_library::qordir::parse_json(out);
  if (!again) std::abort();
  if (!(DriveIndex::from_document(*again) == index)) std::abort();
  return 0;
}
