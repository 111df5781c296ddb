#pragma once
// The losing side of a fork in an author's chain, kept beside the record and
// never folded into the state.

#include <cstdint>
#include <optional>
#include <vector>

#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_record::record {

struct LostBranch {
  std::vector<entry::Entry> entries;  // chain order, each linked to the one before
  ids::DeviceId author{};
  std::uint64_t first_seq = 0;      // where it left the winning chain
  std::optional<ids::Hash32> prev;  // the entry before the first; absent at seq 1
};

}  // namespace qor_record::record
