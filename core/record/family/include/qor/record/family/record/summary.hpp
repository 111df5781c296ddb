#pragma once
// What the record tells the rest of the engine about itself: one line per
// author's log for the record exchange, and a copy of its bookkeeping for
// the diagnostics page.

#include <cstdint>
#include <optional>
#include <vector>

#include "qor/record/family/fold/fold.hpp"
#include "qor/record/family/record/types.hpp"
#include "qor/record/family/store/dir.hpp"

namespace qor_record::record {

struct LogSummary {
  DeviceId log{};
  std::uint64_t seq = 0;  // the author's last entry
  Hash32 head{};          // its hash

  bool operator==(const LogSummary&) const = default;
};

// All held entries of one author.
struct HeldSummary {
  DeviceId author{};
  std::uint64_t from_seq = 0;  // the lowest held seq
  std::uint64_t count = 0;
  HoldReason reason = HoldReason::gap;  // that of the lowest held seq
  std::uint64_t since_ms = 0;           // the earliest first-held time

  bool operator==(const HeldSummary&) const = default;
};

struct Diagnostics {
  std::optional<OwnLost> own_lost;
  std::vector<ForkReport> forks;
  std::vector<HeldSummary> held;
  std::vector<fold::NotApplied> not_applied;    // all but unknown types
  std::vector<fold::NotApplied> unknown_types;  // no rule for the type code
  std::vector<Rejected> rejected;               // oldest first
  std::vector<store::LoadProblem> problems;
  std::vector<DeviceId> full_logs;
  bool checkpoint_mismatch = false;  // the record keeps no checkpoints
};

}  // namespace qor_record::record
