#pragma once
// Readable actions in test failures.

#include <ostream>

#include "qor/library/watch/action.hpp"

namespace qor_library::watch {

inline void PrintTo(const Action& a, std::ostream* os) { *os << describe(a); }

}  // namespace qor_library::watch
