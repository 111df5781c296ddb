/*
 * Carries one refusal as a kind plus, for four of the kinds, the lower-level error that caused it.
 * A named factory sets both together, so a caller can branch on `kind()` and then read the
 * matching detail. The fmt formatter at the end prints the same text as `message()`.
 */
#pragma once
// Why the record refused to write new entries.

#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "qor/record/family/store/error.hpp"
#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/hlc.hpp"

namespace qor_record::record {

class AppendError {
 public:
  // In declaration order.
  enum class Kind : std::uint8_t {
    own_log_waits,
    phone_own_log_only,
    not_member,
    no_entries,
    clock_error,
    build_failed,
    check_failed,
    log_full,
    clock_skewed,
    storage_failed,
  };

  static AppendError own_log_waits() { return AppendError(Kind::own_log_waits, std::monostate{}); }
  static AppendError phone_own_log_only() {
    return AppendError(Kind::phone_own_log_only, std::monostate{});
  }
  static AppendError not_member() { return AppendError(Kind::not_member, std::monostate{}); }
  static AppendError no_entries() { return AppendError(Kind::no_entries, std::monostate{}); }
  static AppendError clock_error(hlc::HlcError e) { return AppendError(Kind::clock_error, e); }
  static AppendError build_failed(entry::BuildError e) {
    return AppendError(Kind::build_failed, e);
  }
  static AppendError check_failed(entry::Check c) { return AppendError(Kind::check_failed, c); }
  static AppendError log_full() { return AppendError(Kind::log_full, std::monostate{}); }
  static AppendError clock_skewed() { return AppendError(Kind::clock_skewed, std::monostate{}); }
  static AppendError storage_failed(store::StorageError e) {
    return AppendError(Kind::storage_failed, e);
  }

  Kind kind() const { return kind_; }
  // Each of these four gives null unless the error holds that detail: after `check_failed(c)`,
  // `check()` points at the stored copy while `clock()` is null. The pointer reaches into this
  // object, so it must not outlive it.
  const hlc::HlcError* clock() const { return std::get_if<hlc::HlcError>(&detail_); }
  const entry::BuildError* build() const { return std::get_if<entry::BuildError>(&detail_); }
  const entry::Check* check() const { return std::get_if<entry::Check>(&detail_); }
  const store::StorageError* storage() const { return std::get_if<store::StorageError>(&detail_); }

  std::string_view code() const;
  std::string message() const;

 private:
  using Detail = std::variant<std::monostate, hlc::HlcError, entry::BuildError, entry::Check,
                              store::StorageError>;
  // Private, so that the factories alone pair a kind with its detail. The detail is looked up by
  // type, so the alternatives of `Detail` must stay distinct types.
  AppendError(Kind k, Detail d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  Detail detail_;
};

}  // namespace qor_record::record

// Parsing is inherited from the string_view formatter, so width and alignment work as for text:
// `{:>40}` pads the message to 40 columns.
template <>
struct fmt::formatter<qor_record::record::AppendError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const qor_record::record::AppendError& e, Ctx& ctx) const {
    // The string from `message()` lives until the call returns, long enough for the view taken of
    // it.
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
