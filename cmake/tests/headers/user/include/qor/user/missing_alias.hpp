#pragma once
#include <string>

namespace qor_base {
// Compiles only after another file brought qor/base/clock.hpp.
inline std::string wait_again(chrono::seconds s) { return std::to_string(s.count()); }
}  // namespace qor_base
