#pragma once
// Private to the library: the log target of its sources, defined once so
// that they can share a unity batch.

#include <string_view>

namespace qor_library::index {

inline constexpr std::string_view kTarget = "qor_index::index";

}  // namespace qor_library::index
