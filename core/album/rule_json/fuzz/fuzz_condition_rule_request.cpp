// A condition rule's settings object as a page could send it: a refusal is
// a 422 naming a field, and accepted settings go through the record map and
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
  const auto got = conditions_from_request(body, family);
  if (!got) {
    check(got.error().status() == 422 && got.error().details().has_value());
    return 0;
  }
  check(got->has_condition());
  qor_record::state::State state;
  qor_record::entry::OrderKey at;
  at.wall = 1;
  state.set(def_key("rule-a"),
            qor_cbor::Value(qor_cbor::Array{qor_cbor::Value("conditions"), qor_cbor::Value(1)}),
            at);
  for (const auto& [key, value] : conditions_record_map(*got))
    state.set(setting_prefix("rule-a") + *key.as_text(), value, at);
  const auto rules = read_advanced(state);
  check(rules.size() == 1 && rules[0].settings == *got && rules[0].enabled);
  return 0;
}
