#pragma once
// The entry rules of rule version 1, by entry type code. The record builds
// the registry once when it opens and shares it with every fold. A code
// without a rule is no error: the fold lists such an entry as written by a
// newer app and keeps it for an app that knows the code.

#include <cstddef>
#include <cstdint>

#include "qor/record/family/fold/rule.hpp"

namespace qor_record::rules {

// How many codes rule version 1 registers.
inline constexpr std::size_t kV1Codes = 35;

// The registry with every rule of version 1 inserted, replacing whatever
// the given registry held under the same codes.
fold::Registry register_v1(fold::Registry registry = {});

}  // namespace qor_record::rules
