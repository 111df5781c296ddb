#pragma once
// What the membership rules share: the author's standing, the name check
// and the refusal short forms.

#include <expected>
#include <string_view>

#include "qor/record/family/fold/apply_cx.hpp"
#include "qor/record/family/rules/membership.hpp"
#include "qor/record/formats/rules/names.hpp"

namespace qor_record::rules::membership::detail {

using state::Role;

inline std::unexpected<fold::Refusal> refuse(std::string_view text) {
  return std::unexpected(fold::Refusal::invalid(text));
}

inline std::unexpected<fold::Refusal> not_allowed() {
  return std::unexpected(fold::Refusal::not_allowed());
}

// Names, folders and drive names hold 1 to 100 characters after cleaning.
inline constexpr std::size_t kMaxName = 100;

inline fold::Outcome check_name(std::string_view text, std::string_view field) {
  if (auto ok = check_name_len(text, kMaxName, field); !ok) return refuse(ok.error());
  return {};
}

inline bool author_is_photo_home(const fold::ApplyCx& cx) {
  return cx.author_role() == Role::photo_home;
}

inline bool author_has_computer_role(const fold::ApplyCx& cx) {
  auto role = cx.author_role();
  return role == Role::photo_home || role == Role::mirror || role == Role::viewer;
}

}  // namespace qor_record::rules::membership::detail
