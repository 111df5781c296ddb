#pragma once
// Private to the library: the log target of its sources, defined once so
// that they can share a unity batch.

#include <string_view>

namespace qor_transfer::backup {

inline constexpr std::string_view kLog = "qor_transfer::computer";

}  // namespace qor_transfer::backup
