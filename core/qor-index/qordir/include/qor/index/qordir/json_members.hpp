#pragma once
// Reading the members of one JSON object into a document type. Members may
// come in any order and unknown ones are skipped. A required member that is
// missing, or any member of the wrong kind, marks the whole read as a
// mismatch: the getters then give a default that the caller throws away
// once it asks `ok`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qor_index::qordir {

class JsonMembers {
 public:
  // A value that is not an object is a mismatch at once.
  explicit JsonMembers(const nlohmann::json& value);

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }

  // The member as it is, none when missing (null is a value here).
  const nlohmann::json* find(std::string_view key) const;

  // Required members.
  std::string text(std::string_view key);
  std::uint64_t u64(std::string_view key);
  // Any value, null included; null when missing (which is a mismatch).
  nlohmann::json any(std::string_view key);

  // Optional members: missing or null read as none.
  std::optional<std::string> opt_text(std::string_view key);
  std::optional<std::uint64_t> opt_u64(std::string_view key);

  // Members with a default taken when missing; null is the wrong kind.
  std::uint64_t u64_or(std::string_view key, std::uint64_t fallback);
  // Any JSON number, integers included.
  double number_or(std::string_view key, double fallback);
  bool flag_or(std::string_view key, bool fallback);

 private:
  const nlohmann::json* object_ = nullptr;
  bool ok_ = true;
};

}  // namespace qor_index::qordir
