#pragma once
// What a receive did. Receiving never fails: refusals, held entries, settled
// forks, storage failures and a full log all come back in one report.

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "qor/record/family/record/types.hpp"
#include "qor/record/family/store/error.hpp"
#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_record::record {

// The encoded bytes of an entry as received, shared between the batch, the
// held entries and the decoded entry.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// An entry whose wall time is later than now plus this waits.
inline constexpr std::uint64_t kAheadLimitMs = 86'400'000;
// now + 24 hours, saturating.
std::uint64_t ahead_limit(std::uint64_t now_ms);

struct HeldItem {
  ids::DeviceId author{};
  std::uint64_t seq = 0;
  HoldReason reason = HoldReason::gap;

  bool operator==(const HeldItem&) const = default;
};

struct ReceiveReport {
  // The first entry with a valid signature that could not be linked.
  std::optional<std::pair<ids::DeviceId, std::uint64_t>> unchained;
  std::optional<Rejected> first_rejection;
  // Every entry stored into its chain or as a single, in the order stored.
  std::vector<std::pair<ids::DeviceId, std::uint64_t>> stored;
  std::vector<HeldItem> held;
  std::vector<ForkReport> forks;
  std::optional<store::StorageError> error;
  std::uint64_t already_had = 0;
  std::uint64_t tagged = 0;
  std::optional<ids::DeviceId> log_full;
  // Entries not kept because the record keeps no more of them: the held
  // entries are full, or the author is no member and its log reached the
  // size kept for such keys. Peers send them again later.
  std::uint64_t turned_away = 0;

  // Lists concatenated, counts added; each optional keeps this report's
  // value when it has one.
  void merge(ReceiveReport other);
  // One held item per (author, seq) with the reason last given, none for a
  // place that was stored, ordered by author, then seq.
  void tidy();
  // Keeps the first storage failure only.
  void note_error(const store::StorageError& e) {
    if (!error) error = e;
  }

  bool empty() const;
  bool operator==(const ReceiveReport&) const = default;
};

}  // namespace qor_record::record
