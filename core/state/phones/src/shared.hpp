#pragma once
// The four shared parts of `Phones` and the observer's bookkeeping. Locks
// nest only as pace -> live, store -> live, store -> pace and
// store -> kept; the kept count function runs with none held.

#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "qor/clock/mono_time.hpp"
#include "qor/state/phones/phones.hpp"

namespace qor_state::phones {

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}
inline std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// One phone, as only the observer and its timers see it.
struct Pace {
  // The newest progress, published or not.
  std::optional<Progress> progress;
  std::optional<qor_clock::MonoTime> progress_sent_at;
  std::optional<qor_clock::MonoTime> added_sent_at;
  // Open sessions and when each opened.
  std::map<std::uint64_t, qor_clock::MonoTime> sessions;
  // Photos stored and not yet announced by "photos.added".
  std::uint64_t added_waiting = 0;
  bool progress_due = false;
  bool progress_timer = false;
  bool added_timer = false;
};

struct Store {
  std::filesystem::path file;
  qor_files::SafeFs writer;
};

struct Phones::Shared {
  std::optional<qor_async::asio::any_io_executor> runtime;

  mutable std::mutex live_mu;
  std::map<DeviceId, PhoneLive> live;

  mutable std::mutex store_mu;
  std::optional<Store> store;

  mutable std::mutex pace_mu;
  std::map<DeviceId, Pace> pace;

  mutable std::mutex kept_mu;
  KeptCount kept_count;
};

}  // namespace qor_state::phones
