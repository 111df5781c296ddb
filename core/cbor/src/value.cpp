/*
 * Builds an array value holding one text item per string, in order.
 */
#include "qor/cbor/value.hpp"

namespace qor_cbor {

Value::Value(const std::vector<std::string>& texts) : v_(std::in_place_type<Array>) {
  auto& a = std::get<Array>(v_);
  a.reserve(texts.size());
  for (const auto& t : texts) a.emplace_back(t);
}

}  // namespace qor_cbor
