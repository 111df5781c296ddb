#pragma once
// Reading the members of one JSON object into a document type. Members may
// come in any order and unknown ones are skipped. A required member that is
// missing, or any member of the wrong kind, marks the whole read as a
// mismatch: the getters then give a default that the caller throws away
// once it asks `ok`. The members never asked for (other than "v") are kept
// by `unknown`, so that a rewrite gives back what a newer version wrote.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qor_library::qordir {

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

  // The members no getter (nor `find`) asked for, "v" left out, as read;
  // null when there is none.
  nlohmann::json unknown() const;

 private:
  const nlohmann::json* object_ = nullptr;
  bool ok_ = true;
  mutable std::set<std::string, std::less<>> asked_;
};

// A number as written to a document: an integral value from 10^15 up
// (where the JSON writer would turn to an exponent, which readers take
// differently) as a JSON integer while it fits one; any other as it is.
nlohmann::ordered_json json_number(double value);

// Adds the kept members to a document being written, after its own; a
// member the document writes itself is never taken from them.
void put_unknown(nlohmann::ordered_json& out, const nlohmann::json& unknown);

}  // namespace qor_library::qordir
