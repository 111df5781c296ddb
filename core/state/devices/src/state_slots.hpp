#pragma once
// Readers of the family state's slots that the device lists, the pairing
// sessions and the folder preview share.

#include <optional>
#include <string>
#include <string_view>

#include "qor/library/names/names.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/text/properties.hpp"

namespace qor_state::devices::slots {

// The slot's text; none when the slot is missing or holds something else.
inline std::optional<std::string> text(const qor_record::state::State& state,
                                       const std::string& key) {
  const auto* slot = state.slot(key);
  if (slot == nullptr) return std::nullopt;
  const auto* value = slot->value.as_text();
  return value != nullptr ? std::optional<std::string>(*value) : std::nullopt;
}

// Models are compared by the name key of their trimmed text.
inline std::string model_key(std::string_view model) {
  return qor_library::names::name_key(qor_text::trim_white_space(model));
}

}  // namespace qor_state::devices::slots
