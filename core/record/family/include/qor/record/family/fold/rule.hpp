#pragma once
// What an entry rule is to the fold: one operation, `apply`, that reads the
// entry and the state built so far and writes keys, or refuses. Rules are
// shared read-only by every fold; the registry maps each entry type code to
// the rule that folds entries of that type.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qor_record::fold {

class ApplyCx;

// Why a rule did not apply an entry: the entry is invalid (with the rule's
// text), or its author may not write it.
class Refusal {
 public:
  enum class Kind : std::uint8_t { invalid, not_allowed };

  static Refusal invalid(std::string_view text) {
    return Refusal(Kind::invalid, std::string(text));
  }
  static Refusal not_allowed() { return Refusal(Kind::not_allowed, {}); }

  Kind kind() const { return kind_; }
  // The rule's text; empty for not allowed.
  const std::string& text() const { return text_; }
  // "invalid" or "author_not_allowed", as the fold's reports name them.
  std::string_view code() const;
  std::string message() const;

  bool operator==(const Refusal&) const = default;

 private:
  Refusal(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Applied, or refused.
using Outcome = std::expected<void, Refusal>;

class TypeRule {
 public:
  virtual ~TypeRule() = default;

  // Makes every check before its first write, so a refused entry leaves the
  // state and the fold's scratch state as they were.
  virtual Outcome apply(ApplyCx& cx) const = 0;
  // The rule's name for diagnostics, such as "DeviceAdded".
  virtual std::string_view name() const = 0;
  // The kind byte of a rule that serves several type codes; none otherwise.
  virtual std::optional<std::uint8_t> kind() const { return std::nullopt; }
};

// Entry type code to rule. Built once when the record opens and shared by
// every fold, so it is handed around as `SharedRegistry`.
class Registry {
 public:
  using Map = std::map<std::uint64_t, std::shared_ptr<const TypeRule>>;

  // Registers the rule under the code, releasing a rule registered before.
  void insert(std::uint64_t code, std::shared_ptr<const TypeRule> rule);
  // The rule of the code, or nullptr when the code has none.
  const TypeRule* find(std::uint64_t code) const;

  const Map& rules() const { return rules_; }
  std::size_t size() const { return rules_.size(); }

 private:
  Map rules_;
};

using SharedRegistry = std::shared_ptr<const Registry>;

}  // namespace qor_record::fold
