#pragma once
// The events of one backup session, as its observer receives them. Every
// event names the phone and the session's number, which is the same in all
// events of one session. A session gives `Opened` first and `Closed` last;
// observers are called on the session's own task and must return quickly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "qor/record/formats/ids.hpp"
#include "qor/transfer/msg/phone_stats.hpp"

namespace qor_transfer::backup {

struct Opened {
  // How many items the phone said it would offer.
  std::optional<std::uint64_t> expected_items;
};

// The phone's own report of its counts.
struct Stats {
  msg::PhoneStats stats;
};

// The session's counts so far.
struct Progress {
  std::optional<std::uint64_t> expected_items;
  std::optional<std::uint64_t> expected_bytes;
  std::uint64_t stored = 0;         // placed in the library
  std::uint64_t already_there = 0;  // offered, and the library had them
  std::uint64_t not_kept = 0;       // handled, and not kept
  std::uint64_t done_bytes = 0;     // received
};

struct Closed {
  // Present when the session ended complete: the phone's items still to
  // copy as it ended.
  std::optional<std::uint64_t> still_to_copy;
  std::uint64_t stored = 0;
  std::uint64_t already_there = 0;
  std::uint64_t failed = 0;
  std::uint64_t not_kept = 0;
};

struct BackupEvent {
  using Variant = std::variant<Opened, Stats, Progress, Closed>;
  qor_record::ids::DeviceId phone;
  std::uint64_t session = 0;
  Variant what;
};

// Callable from any thread.
using BackupObserver = std::shared_ptr<const std::function<void(const BackupEvent&)>>;

}  // namespace qor_transfer::backup
