#pragma once
// Readable actions in test failures.

#include <ostream>

#include "qor/index/watch/action.hpp"

namespace qor_index::watch {

inline void PrintTo(const Action& a, std::ostream* os) { *os << describe(a); }

}  // namespace qor_index::watch
