/*
 * Writes a number of seconds as text, 90 giving "90 s".
 */
#pragma once
#include <string>

#include "qor/base/clock.hpp"

namespace qor_base {
inline std::string wait_text(Seconds s) { return std::to_string(s.count()) + " s"; }
}  // namespace qor_base
