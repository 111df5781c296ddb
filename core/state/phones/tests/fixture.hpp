#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qor/api/events/bus.hpp"
#include "qor/async/test_loop.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/state/phones/phones.hpp"

namespace phones_test {

using namespace std::chrono_literals;
using namespace qor_state::phones;
namespace ev = qor_transfer::backup;

inline DeviceId device(std::uint8_t fill) {
  DeviceId d;
  d.bytes.fill(fill);
  return d;
}

inline PhoneStats stats_with(std::uint64_t stored, std::uint64_t to_copy) {
  PhoneStats s;
  s.on_phone = stored + to_copy;
  s.stored = stored;
  s.to_copy = to_copy;
  return s;
}

inline ev::Progress counts(std::uint64_t stored, std::uint64_t already_there = 0,
                           std::uint64_t not_kept = 0) {
  ev::Progress p;
  p.stored = stored;
  p.already_there = already_there;
  p.not_kept = not_kept;
  return p;
}

// A session's end; `still_to_copy` is present when it ended complete.
inline ev::Closed closed(std::optional<std::uint64_t> still_to_copy, std::uint64_t stored = 0,
                         std::uint64_t already_there = 0, std::uint64_t failed = 0,
                         std::uint64_t not_kept = 0) {
  ev::Closed c;
  c.still_to_copy = still_to_copy;
  c.stored = stored;
  c.already_there = already_there;
  c.failed = failed;
  c.not_kept = not_kept;
  return c;
}

// A phone's sessions played into one `Phones` on a loop the test steps,
// with the test clock and the events the bus carried.
class Sessions {
 public:
  explicit Sessions(bool with_runtime = true)
      : phones(with_runtime ? Phones(loop.ex()) : Phones()),
        observer(phones.observer(bus, clock)) {}
  // A delayed publish still sleeping on the test clock would never end:
  // let every one run out.
  ~Sessions() { wait(1h); }

  void play(const DeviceId& phone, std::uint64_t session, ev::BackupEvent::Variant what) {
    (*observer)(ev::BackupEvent{phone, session, std::move(what)});
    loop.drain();
  }
  void wait(std::chrono::nanoseconds d) {
    clock->advance(d);
    loop.drain();
  }
  // Every event published since the last call.
  std::vector<qor_api::events::EventPtr> events() {
    loop.drain();
    std::vector<qor_api::events::EventPtr> out;
    while (auto e = rx.try_recv()) out.push_back(*e);
    return out;
  }
  static std::vector<std::string> types(const std::vector<qor_api::events::EventPtr>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e->type);
    return out;
  }
  std::int64_t now_ms() const { return static_cast<std::int64_t>(clock->wall_ms()); }

  qor_async::TestLoop loop;
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  std::shared_ptr<qor_api::events::EventBus> bus =
      std::make_shared<qor_api::events::EventBus>(clock);
  qor_api::events::Receiver rx = bus->subscribe();
  Phones phones;
  ev::BackupObserver observer;
};

}  // namespace phones_test
