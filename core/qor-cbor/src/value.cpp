/*
 * Builds an array value from texts and offers typed reads that give nothing, rather than convert,
 * when the value holds another type.
 */
#include "qor/cbor/value.hpp"

namespace qor_cbor {

Value::Value(const std::vector<std::string>& texts) : v_(std::in_place_type<Array>) {
  auto& a = std::get<Array>(v_);
  a.reserve(texts.size());
  for (const auto& t : texts) a.emplace_back(t);
}

std::optional<std::uint64_t> Value::as_uint() const {
  if (const auto* n = std::get_if<std::uint64_t>(&v_)) return *n;
  return std::nullopt;
}

// Hands back the held n unchanged as an unsigned number, so the caller must apply the sign.
std::optional<std::uint64_t> Value::as_negative() const {
  if (const auto* n = std::get_if<Negative>(&v_)) return n->n;
  return std::nullopt;
}

std::optional<bool> Value::as_bool() const {
  if (const auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

}  // namespace qor_cbor
