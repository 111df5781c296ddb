// libFuzzer target for the reading of the hidden folder's documents: any
// bytes either fail with a fault placed inside (or just past) the text, or
// parse to a value that every document type either takes or refuses, and
// whatever a type takes is written and read back to the same document.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/library/qordir/app_config.hpp"
#include "qor/library/qordir/deleted_here.hpp"
#include "qor/library/qordir/family_json.hpp"
#include "qor/library/qordir/json_file.hpp"
#include "qor/library/qordir/settings.hpp"

using namespace qor_library::qordir;

namespace {

template <class T>
void round_trip(const nlohmann::json& value) {
  auto doc = T::from_json(value);
  if (!doc) return;
  std::string text;
  try {
    text = nlohmann::ordered_json(*doc).dump(2);
  } catch (const nlohmann::json::exception&) {
    std::abort();  // a parsed document always has valid text
  }
  auto again = parse_json(text);
  if (!again) std::abort();
  auto back = T::from_json(*again);
  if (!back) std::abort();
  if constexpr (requires { *back == *doc; }) {
    if (!(*back == *doc)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse_json(text);
  if (!value) {
    if (value.error().line == 0 || value.error().line > size + 1) std::abort();
    return 0;
  }
  round_trip<FamilyJson>(*value);
  round_trip<Settings>(*value);
  round_trip<AppConfig>(*value);
  round_trip<DeletedFile>(*value);
  return 0;
}
