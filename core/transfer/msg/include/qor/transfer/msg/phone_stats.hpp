#pragma once
// A phone's own report of its photo library (message type 18 of a backup
// session, and the record kept for each phone in phone-reports.cbor):
// how many items it holds, how many are safe at home, how many it still has
// to copy and why it leaves some out. Counts the program does not interpret
// are kept and written back unchanged.
//
//   auto stats = PhoneStats::from_map(map);   // std::expected<PhoneStats, MsgError>
//   qor_cbor::Map again = stats->to_map();     // key 0 = 18, keys 1 to 13

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/transfer/msg/fields.hpp"

namespace qor_transfer::msg {

inline constexpr std::uint64_t kPhoneStatsType = 18;

// Why a phone leaves items out: the keys of `PhoneStats::left_out`. Other
// reasons are kept and written back without a name.
namespace left_out_reason {
inline constexpr std::uint64_t near_copies = 1;
inline constexpr std::uint64_t screenshots = 2;
inline constexpr std::uint64_t documents = 3;
inline constexpr std::uint64_t price_tags = 4;
inline constexpr std::uint64_t parked_car = 5;
inline constexpr std::uint64_t other = 6;
inline constexpr std::uint64_t presentation_slides = 7;
inline constexpr std::uint64_t not_from_camera = 8;
}  // namespace left_out_reason

struct PhoneStats {
  std::uint64_t on_phone = 0;  // key 1
  std::uint64_t stored = 0;    // key 2: safe at home, as the phone counts
  std::uint64_t carried = 0;   // key 3
  std::uint64_t to_copy = 0;   // key 4
  // Key 5: (reason, count) pairs in the order read or set.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> left_out;
  std::optional<std::uint64_t> icloud_only;  // key 6
  std::optional<std::uint64_t> count_7;      // key 7, only stored
  // Key 8: the phone app's photo permission; 2 and 3 mean it may not read
  // the photos.
  std::uint64_t permission = 0;
  std::optional<std::uint64_t> count_9;         // key 9, only stored
  std::optional<std::uint64_t> edited_skipped;  // key 10
  std::uint64_t count_11 = 0;                   // key 11, only stored
  std::optional<std::uint64_t> not_kept;        // key 12
  std::optional<std::uint64_t> not_looked_at;   // key 13

  // Key 5 first, then keys 1 to 13 in order; the first fault is the error.
  // Pairs of key 5 that are not two unsigned integers are dropped.
  static std::expected<PhoneStats, MsgError> from_map(const qor_cbor::Map& m);
  // Key 0 = 18, then every key that has a value; a reason given twice
  // keeps its last count.
  qor_cbor::Map to_map() const;

  bool operator==(const PhoneStats&) const = default;
};

}  // namespace qor_transfer::msg
