/*
 * Reads one parsed object member by member and gathers failures in a single flag, so a caller can
 * run all its getters and ask `ok` once. Every getter goes through `find`, which also records the
 * key. `unknown` later returns the members whose keys were not recorded, and `put_unknown` adds
 * them to the document on writing.
 */
#include "qor/library/qordir/json_members.hpp"

#include "qor/library/qordir/json_file.hpp"

namespace qor_library::qordir {

JsonMembers::JsonMembers(const nlohmann::json& value) {
  if (value.is_object()) {
    // Only the address is kept, so the parsed value must outlive this reader.
    object_ = &value;
  } else {
    ok_ = false;
  }
}

const nlohmann::json* JsonMembers::find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  // Recorded even when the member turns out to be missing.
  asked_.emplace(key);
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

std::string JsonMembers::text(std::string_view key) {
  const auto* m = find(key);
  if (m == nullptr || !m->is_string()) {
    fail();
    return {};
  }
  return m->get<std::string>();
}

std::uint64_t JsonMembers::u64(std::string_view key) {
  const auto* m = find(key);
  const auto n = m == nullptr ? std::nullopt : as_u64(*m);
  if (!n) {
    fail();
    return 0;
  }
  return *n;
}

nlohmann::json JsonMembers::any(std::string_view key) {
  const auto* m = find(key);
  if (m == nullptr) {
    fail();
    return nullptr;
  }
  return *m;
}

std::optional<std::string> JsonMembers::opt_text(std::string_view key) {
  const auto* m = find(key);
  // Null must be sorted out before the kind check, which would count it as a mismatch.
  if (m == nullptr || m->is_null()) return std::nullopt;
  if (!m->is_string()) {
    fail();
    return std::nullopt;
  }
  return m->get<std::string>();
}

std::optional<std::uint64_t> JsonMembers::opt_u64(std::string_view key) {
  const auto* m = find(key);
  if (m == nullptr || m->is_null()) return std::nullopt;
  const auto n = as_u64(*m);
  if (!n) fail();
  return n;
}

std::uint64_t JsonMembers::u64_or(std::string_view key, std::uint64_t fallback) {
  const auto* m = find(key);
  if (m == nullptr) return fallback;
  const auto n = as_u64(*m);
  if (!n) {
    fail();
    return fallback;
  }
  return *n;
}

double JsonMembers::number_or(std::string_view key, double fallback) {
  const auto* m = find(key);
  if (m == nullptr) return fallback;
  if (!m->is_number()) {
    fail();
    return fallback;
  }
  return m->get<double>();
}

bool JsonMembers::flag_or(std::string_view key, bool fallback) {
  const auto* m = find(key);
  if (m == nullptr) return fallback;
  if (!m->is_boolean()) {
    fail();
    return fallback;
  }
  return m->get<bool>();
}

nlohmann::json JsonMembers::unknown() const {
  // Starts as null and becomes an object at the first kept member. From {"v":1,"a":2,"b":3} with
  // only "a" asked for, {"b":3} remains.
  nlohmann::json out;
  if (object_ == nullptr) return out;
  for (const auto& [key, value] : object_->items()) {
    if (key == "v" || asked_.contains(key)) continue;
    out[key] = value;
  }
  return out;
}

nlohmann::ordered_json json_number(double value) {
  constexpr double kFrom = 1e15;
  constexpr double kPastInt64 = 9223372036854775808.0;  // 2^63
  const double magnitude = value < 0 ? -value : value;
  // The range test must run before the cast, since casting a double outside the int64 range is
  // undefined; 2^63 itself is already too large. 1e15 becomes the integer 1000000000000000, while
  // 1e15 + 0.5 fails the round trip and stays a double. NaN fails the comparisons and is also
  // returned as it is.
  if (magnitude >= kFrom && magnitude < kPastInt64 &&
      value == static_cast<double>(static_cast<std::int64_t>(value)))
    return static_cast<std::int64_t>(value);
  return value;
}

void put_unknown(nlohmann::ordered_json& out, const nlohmann::json& unknown) {
  // Null, the sign that nothing was kept, ends here.
  if (!unknown.is_object()) return;
  for (const auto& [key, value] : unknown.items()) {
    if (!out.contains(key)) out[key] = nlohmann::ordered_json(value);
  }
}

}  // namespace qor_library::qordir
