#pragma once
#include <string>

namespace qor_base {
// Uses Seconds without including qor/base/clock.hpp, which declares it.
inline std::string wait_label(Seconds s) { return std::to_string(s.count()); }
}  // namespace qor_base
