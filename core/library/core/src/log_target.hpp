#pragma once
// Private to the library: the log target of its sources, defined once so
// that they can share a unity batch; apart from inner.hpp for the sources
// that need nothing else of it.

#include <string_view>

namespace qor_library::core {

inline constexpr std::string_view kLog = "qor_index::library";

}  // namespace qor_library::core
