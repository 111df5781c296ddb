// The trip rule's settings object as a page could send it: a refusal is a
// 422 naming a field, and accepted settings go through the record map and
// the state reader unchanged.
//
// Input: JSON text.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "qor/album/rule_json/rules.hpp"

using namespace qor_album::rule_json;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = nlohmann::json::parse(
      std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (body.is_discarded()) return 0;
  const auto family = fuzz::family();
  const auto got = from_request(body, TripSettings::defaults(), family);
  if (!got) {
    check(got.error().status() == 422 && got.error().details().has_value());
    return 0;
  }
  qor_record::state::State state;
  qor_record::entry::OrderKey at;
  at.wall = 1;
  state.set(def_key(kTripRuleId), qor_cbor::Value(qor_cbor::Array{qor_cbor::Value("trip")}), at);
  for (const auto& [key, value] : record_map(*got))
    state.set(setting_prefix(kTripRuleId) + *key.as_text(), value, at);
  const auto rule = read(state);
  check(rule.settings == *got && rule.exists && rule.version >= 1);
  return 0;
}
