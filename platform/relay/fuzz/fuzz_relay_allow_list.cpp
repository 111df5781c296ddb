// Any bytes as the relay's allow list file: a list parses to keys whose
// texts, one a line, parse back to the same keys; a fault names a line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qor/record/formats/ids.hpp"
#include "qor/relay/allow_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto keys = qor_relay::parse_allow_list(text);
  if (!keys) {
    if (!keys.error().starts_with("line ")) __builtin_trap();
    return 0;
  }
  std::string again;
  for (const auto& k : *keys) again += qor_record::ids::DeviceId{k}.text() + "\n";
  auto back = qor_relay::parse_allow_list(again);
  if (!back || *back != *keys) __builtin_trap();
  return 0;
}
