#pragma once
// Private to the library: the log target of the received list's sources,
// defined once so that they can share a unity batch.

#include <string_view>

namespace qor_library::incoming {

inline constexpr std::string_view kTarget = "qor_index::received";

}  // namespace qor_library::incoming
