#pragma once
// Private to the library: the log target of its sources, defined once so
// that they can share a unity batch.

#include <string_view>

namespace qor_library::watch {

inline constexpr std::string_view kLog = "qor_index::watch";

}  // namespace qor_library::watch
