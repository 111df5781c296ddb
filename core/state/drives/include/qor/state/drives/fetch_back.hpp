#pragma once
// Missing photos copied back from the Photo home's plugged backup drives:
// at most 500 copies per call, each checked by its hash; a copy that fails
// is not asked of that drive again for ten minutes, or once the photo is
// back. Blocking: runs on the blocking pool.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "qor/record/formats/ids.hpp"

namespace qor_state {
class EngineState;
}

namespace qor_state::drives {

// The most copy attempts of one call.
inline constexpr std::uint64_t kFetchBackBudget = 500;

struct FetchedBack {
  std::uint64_t copied = 0;
  // Some missing photo may still be on a drive: the budget ran out, a
  // drive went or is not plugged in, or the library stopped taking files.
  bool left_over = false;
  bool operator==(const FetchedBack&) const = default;
};

// Only the photos of `only` when given, else every missing photo; at most
// `budget` copy attempts. `after_each`, when set, is called after each
// copy tried, whatever came of it: the one point between two photos where
// a test can change the world (pull a drive out).
FetchedBack usb_fetch_back_for(const EngineState& state,
                               const std::optional<std::set<qor_record::ids::Hash32>>& only,
                               std::uint64_t budget = kFetchBackBudget,
                               const std::function<void()>& after_each = {});

// (backup drives the family record names and has not removed, of them
// plugged in now); (0, 0) on a computer that is not the Photo home.
std::pair<std::uint64_t, std::uint64_t> usb_source_counts(const EngineState& state);

}  // namespace qor_state::drives
