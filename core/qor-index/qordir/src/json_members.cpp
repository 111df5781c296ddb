/*
 * Looks up members of one JSON object and converts them to the asked type. The getters share
 * `find` for the lookup and `ok_` for the outcome: a mismatch clears the flag and nothing here
 * sets it again, so a caller can read all members in a row and test once at the end.
 */
#include "qor/index/qordir/json_members.hpp"

#include "qor/index/qordir/json_file.hpp"

namespace qor_index::qordir {

JsonMembers::JsonMembers(const nlohmann::json& value) {
  if (value.is_object()) {
    // Only the address is kept, so the JSON value must outlive this reader.
    object_ = &value;
  } else {
    ok_ = false;
  }
}

const nlohmann::json* JsonMembers::find(std::string_view key) const {
  // After a value that was not an object, every member looks missing; the flag is already cleared.
  if (object_ == nullptr) return nullptr;
  auto it = object_->find(key);
  // The pointer leads into the caller's JSON and is good only while that object is unchanged.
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
    // Converts to a JSON null; the cleared flag tells it from a null that was really there.
    return nullptr;
  }
  return *m;
}

std::optional<std::string> JsonMembers::opt_text(std::string_view key) {
  const auto* m = find(key);
  // Missing and null are fine here, while a number, for example, gives none as well but clears the
  // flag.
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

// The fallback covers a missing member without a mismatch; a member that does not convert also
// returns it, but marks the read as failed.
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
  // Accepts 3 as well as 3.5, but not the text "3".
  if (!m->is_number()) {
    fail();
    return fallback;
  }
  return m->get<double>();
}

bool JsonMembers::flag_or(std::string_view key, bool fallback) {
  const auto* m = find(key);
  if (m == nullptr) return fallback;
  // Only true and false count; 0 and 1 are mismatches.
  if (!m->is_boolean()) {
    fail();
    return fallback;
  }
  return m->get<bool>();
}

}  // namespace qor_index::qordir
