#pragma once
// Shorthands for the three ends of a rule: applied, not allowed, or invalid
// with a text (a reader's refusal text passes through unchanged).

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string_view>

#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/fold/rule.hpp"
#include "qor/record/family/rules/body.hpp"

namespace qor_record::rules::detail {

inline std::unexpected<fold::Refusal> not_allowed() {
  return std::unexpected(fold::Refusal::not_allowed());
}

inline std::unexpected<fold::Refusal> invalid(std::string_view text) {
  return std::unexpected(fold::Refusal::invalid(text));
}

// The refusal of a reader or a text check that failed.
template <class T>
std::unexpected<fold::Refusal> invalid(const std::expected<T, std::string>& failed) {
  return invalid(std::string_view(failed.error()));
}

// Whether the author is a current member whose role code is one of `codes`.
// Unlike `ApplyCx::require_author`, the family root key alone never passes.
inline bool author_has_role_code(const fold::ApplyCx& cx,
                                 std::initializer_list<std::uint64_t> codes) {
  if (!cx.state().is_member(cx.author())) return false;
  const auto code = cx.state().role_code(cx.author());
  if (!code) return false;
  for (std::uint64_t c : codes) {
    if (*code == c) return true;
  }
  return false;
}

}  // namespace qor_record::rules::detail
