/*
 * Feeds scripted replica events through the observer that `watch_sessions` returns and lets tests
 * compare what came out on the bus. A test calls `watch` first; each event is then played into the
 * observer and the loop drained, so its effects are complete before the next step. The clock
 * belongs to the test family and is shared with the bus and the observer, so one `wait` moves them
 * all. The observer is also given a second one to pass events to, which stores what it sees in
 * `handed_on`. The small functions at the end build expected events in the same (type, data) form
 * that `events` returns.
 */
#pragma once
// A Photo home's registry fed by replica session events on a loop the test
// steps, with a real family record, the family's test clock and the events
// the bus carried.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/api/events/bus.hpp"
#include "qor/async/test_loop.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/roles/mirror/mirrors.hpp"

namespace computer_mirror_test {

using namespace std::chrono_literals;
using namespace qor_roles::mirror;
using nlohmann::json;
using qor_net::testfamily::TestFamily;
namespace ev = qor_transfer::replica::event;

inline DeviceId device(std::uint8_t fill) {
  DeviceId d;
  d.bytes.fill(fill);
  return d;
}

// Listed and asked files get the same number. Stored files are all or none: counters(900, 300,
// 120) says one file stored, and with 0 stored bytes it says none.
inline qor_transfer::replica::ReplicaCounters counters(std::uint64_t listed_bytes,
                                                       std::uint64_t asked_bytes,
                                                       std::uint64_t stored_bytes,
                                                       std::uint64_t files = 1) {
  qor_transfer::replica::ReplicaCounters c;
  c.listed_files = files;
  c.listed_bytes = listed_bytes;
  c.asked_files = files;
  c.asked_bytes = asked_bytes;
  c.stored_files = stored_bytes > 0 ? files : 0;
  c.stored_bytes = stored_bytes;
  return c;
}

class Home {
 public:
  // Without a runtime `mirrors` is built with no executor to run work on.
  explicit Home(bool with_runtime = true)
      : mirrors(with_runtime ? Mirrors(loop.ex()) : Mirrors()),
        record(fam.record_for(TestFamily::id(fam.home))) {}
  // An offline check still sleeping on the test clock would never end: let
  // every one run out.
  ~Home() {
    fam.clock->advance(1h);
    loop.drain();
  }

  void watch() {
    // The size is read through `this` each time it is asked for, so a test may set `library_bytes`
    // after this call. The observer is null until this has run, and `play` uses it unchecked.
    observer = mirrors.watch_sessions(
        bus, fam.clock, record, [this] { return library_bytes; }, next);
  }
  void play(const qor_transfer::replica::ReplicaEvent& e) {
    (*observer)(e);
    loop.drain();
  }
  void open(const DeviceId& peer, std::uint64_t scope = 1) { play(ev::Opened{scope, peer}); }
  void close(const DeviceId& peer, std::uint64_t scope = 1) { play(ev::Closed{scope, peer}); }
  // Uses scope 1, the default of `open` and `close`, so the three belong to one session unless a
  // test names another scope.
  void progress(const DeviceId& peer, qor_transfer::replica::ReplicaCounters c) {
    play(ev::Progress{1, c, peer});
  }
  void pass_end(const DeviceId& peer, bool complete, bool mass_change) {
    ev::PassEnded e;
    e.peer = peer;
    e.pass_end.complete = complete;
    e.pass_end.mass_change = mass_change;
    play(e);
  }
  void wait(std::chrono::nanoseconds d) {
    fam.clock->advance(d);
    loop.drain();
  }
  std::uint64_t now() const { return fam.clock->wall_ms(); }

  // The Mirror's status written by the Mirror and received here.
  void record_status(std::uint64_t complete_ms, std::uint64_t files, std::uint64_t bytes) {
    qor_record::body::ComputerMirrorStatus st;
    st.device = mirror;
    st.complete_ms = complete_ms;
    st.files = files;
    st.bytes = bytes;
    const auto written = fam.write(fam.mirror, {st.item()});
    // `record` is this home's own copy and does not see what the family writes, so the entries are
    // handed over as raw bytes, as if they had arrived from the Mirror.
    std::vector<std::vector<std::uint8_t>> bytes_of;
    for (const auto& e : written) bytes_of.emplace_back(e.bytes().begin(), e.bytes().end());
    record.receive(mirror, bytes_of, mirror, fam.clock->wall_ms());
  }

  // Every event published since the last call, as (type, data).
  std::vector<std::pair<std::string, json>> events() {
    // Work still queued on the loop may publish, so it is run before the receiver is emptied.
    loop.drain();
    std::vector<std::pair<std::string, json>> out;
    while (auto e = rx.try_recv()) out.emplace_back((*e)->type, (*e)->data);
    return out;
  }

  // The order of these members matters: the loop, family and bus are used to build the receiver,
  // `mirrors` and `record` below them.
  qor_async::TestLoop loop;
  TestFamily fam;
  std::shared_ptr<qor_api::events::EventBus> bus =
      std::make_shared<qor_api::events::EventBus>(fam.clock);
  qor_api::events::Receiver rx = bus->subscribe();
  Mirrors mirrors;
  SharedRecord record;
  // Empty until a test sets it, which stands for a library whose size is not known.
  std::optional<std::uint64_t> library_bytes;
  // What the next observer saw.
  std::shared_ptr<std::vector<qor_transfer::replica::ReplicaEvent>> handed_on =
      std::make_shared<std::vector<qor_transfer::replica::ReplicaEvent>>();
  // Holds its own share of the list, so it stays valid even if the observer outlives this fixture.
  qor_transfer::replica::ReplicaObserver next =
      std::make_shared<const std::function<void(const qor_transfer::replica::ReplicaEvent&)>>(
          [seen = handed_on](const auto& e) { seen->push_back(e); });
  qor_transfer::replica::ReplicaObserver observer;

  const DeviceId mirror = TestFamily::id(fam.mirror);
  const DeviceId viewer = TestFamily::id(fam.viewer);
  const DeviceId phone = TestFamily::id(fam.phone);
};

inline std::pair<std::string, json> changed(const DeviceId& d) {
  return {"mirror.changed", json{{"mirror_id", d.text()}}};
}
inline std::pair<std::string, json> contact(const DeviceId& d) {
  return {"viewer.contact", json{{"viewer_id", d.text()}}};
}
// The total is given by the test and not worked out here, so a test states the number it expects.
inline std::pair<std::string, json> progress_ev(const DeviceId& d, std::uint64_t done,
                                                std::uint64_t total) {
  return {"mirror.progress",
          json{{"mirror_id", d.text()}, {"done_bytes", done}, {"total_bytes", total}}};
}

using Events = std::vector<std::pair<std::string, json>>;

}  // namespace computer_mirror_test
