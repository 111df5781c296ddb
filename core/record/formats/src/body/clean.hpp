#pragma once
// The name cleaning that body writers apply, in one place: every device must
// write the same bytes for the same typed name.

#include <optional>
#include <string>

#include "qor/record/formats/rules/names.hpp"

namespace qor_record::body::detail {

inline std::string cleaned(const std::string& s) { return rules::clean_name(s); }

inline std::optional<std::string> cleaned(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return rules::clean_name(*s);
}

}  // namespace qor_record::body::detail
