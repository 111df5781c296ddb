// The record and pairing watches turned into page events, and the small
// reads of the family's bring-up.
#include "online_fixture.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/entry.hpp"

namespace qor_state::testing {
namespace {

using qor_record::ids::DeviceId;
using Events = std::vector<std::pair<std::string, nlohmann::json>>;

DeviceId device(std::uint8_t fill) {
  DeviceId d;
  d.bytes.fill(fill);
  return d;
}

class WatchTest : public OnlineTest {
 protected:
  // A signed entry of `type` whose body's key 0 holds `key0` bytes.
  qor_record::entry::Entry entry(std::uint64_t type, std::vector<std::uint8_t> key0) {
    // Author and signing key both belong to the home device, and the family id is read from the
    // live record, so the entry agrees with the record it is announced for.
    qor_record::entry::UnsignedEntry u;
    u.body = qor_cbor::Map{}.with(0, qor_cbor::Value(std::move(key0)));
    u.family = record.read([](const auto& r) { return r.identity().family; });
    u.author = TestFamily::id(f.home);
    // Only broadcast, never stored: each may be its author's first.
    u.seq = 1;
    // The counter goes up before it is added, so the first entry is stamped 1'790'000'000'001 and
    // no two entries of a test share a time.
    u.hlc = {1'790'000'000'000 + ++made, 0};
    u.type = type;
    auto signed_entry = u.sign(*f.home_keys);
    if (!signed_entry) throw std::runtime_error(signed_entry.error().message());
    return std::move(*signed_entry);
  }
  qor_record::entry::Entry about(std::uint64_t type, const DeviceId& d) {
    return entry(type, {d.bytes.begin(), d.bytes.end()});
  }
  static nlohmann::json changed(const DeviceId& d) { return {{"device_id", d.text()}}; }
  static nlohmann::json devices_area() { return {{"areas", {"devices"}}}; }

  std::uint64_t made = 0;
};

TEST_F(WatchTest, a_batch_about_devices_names_each_once_then_the_record_once) {
  namespace code = qor_record::body::code;
  make_online();
  qor_state::online::spawn_record_watch(rt.executor(), state, record.subscribe());
  const auto a = device(0xa1), b = device(0xb2);

  record.notify(
      {about(code::kDeviceAdded, a), about(code::kRoleChanged, b), about(code::kDeviceRenamed, a)},
      std::nullopt);
  // Only other entries, and device entries whose key 0 is no identifier.
  record.notify({entry(30, {a.bytes.begin(), a.bytes.end()}),
                 entry(code::kDeviceRemoved, std::vector<std::uint8_t>(31, 1)),
                 entry(code::kDeviceRemoved, std::vector<std::uint8_t>(33, 1)),
                 entry(code::kDeviceRemoved, {})},
                std::nullopt);
  // b was already named in the first batch; it is announced again because repeats are dropped
  // within a batch, not across batches.
  record.notify({about(code::kDeviceRemoved, b)}, std::nullopt);

  // The first batch names a, b, a and gives two device events in order of first mention, then one
  // for the record. The second gives no event at all, not even record.changed: its type 30 entry
  // is not about a device, and key 0 with 31, 33 or 0 bytes is no identifier.
  EXPECT_EQ(wait_events(5), (Events{{"device.changed", changed(a)},
                                    {"device.changed", changed(b)},
                                    {"record.changed", devices_area()},
                                    {"device.changed", changed(b)},
                                    {"record.changed", devices_area()}}));
}

TEST_F(WatchTest, a_lagging_record_watch_goes_on_with_what_is_left) {
  namespace code = qor_record::body::code;
  make_online();
  // Subscribed here but read only once the watch is spawned below, so the loop overruns this
  // receiver.
  auto rx = record.subscribe();
  // More batches than the broadcast keeps, before the watch reads any.
  for (std::size_t i = 0; i < qor_net::shared::kNewsRoom + 10; ++i) {
    record.notify({entry(30, std::vector<std::uint8_t>(32, 9))}, std::nullopt);
  }
  // The newest batch is still within the kept ones, and its two events show that the watch did not
  // end on the lag.
  record.notify({about(code::kDeviceAdded, device(0x11))}, std::nullopt);
  qor_state::online::spawn_record_watch(rt.executor(), state, std::move(rx));
  EXPECT_EQ(wait_events(2), (Events{{"device.changed", changed(device(0x11))},
                                    {"record.changed", devices_area()}}));
}

TEST_F(WatchTest, pairing_changes_after_the_start_are_published) {
  make_online();
  qor_net::pairing::PairingStatus open;
  open.id = 7;
  // The channel starts with status 7 already in it. It was there before the watch, so no event for
  // pr_7 may appear.
  auto [tx, rx] = qor_async::watch::channel<std::optional<qor_net::pairing::PairingStatus>>(open);
  qor_state::online::spawn_pairing_watch(rt.executor(), state, std::move(rx));

  qor_net::pairing::PairingStatus waiting;
  waiting.id = 255;
  waiting.state = qor_net::pairing::SessionState::waiting_for_user;
  tx.send(waiting);
  // Waiting before the next send keeps this status from being overwritten: a watch channel holds
  // the latest value, not a queue.
  EXPECT_EQ(
      wait_events(1),
      (Events{{"pairing.changed", {{"pairing_id", "pr_ff"}, {"state", "waiting_for_user"}}}}));
  tx.send(std::nullopt);  // an emptied status says nothing
  qor_net::pairing::PairingStatus done;
  done.id = 0x1000;
  done.state = qor_net::pairing::SessionState::done;
  tx.send(done);
  EXPECT_EQ(wait_events(1),
            (Events{{"pairing.changed", {{"pairing_id", "pr_1000"}, {"state", "done"}}}}));
}

TEST_F(WatchTest, a_flapping_pairing_status_publishes_no_more_than_its_changes) {
  make_online();
  auto [tx, rx] =
      qor_async::watch::channel<std::optional<qor_net::pairing::PairingStatus>>(std::nullopt);
  qor_state::online::spawn_pairing_watch(rt.executor(), state, std::move(rx));
  qor_net::pairing::PairingStatus running;
  running.id = 3;
  running.state = qor_net::pairing::SessionState::running;
  // The odd rounds send the status and the even ones an empty value, so 100 of the 200 sends can
  // publish. The watch may miss some in between, which is why the count below is an upper bound.
  for (int i = 0; i < 200; ++i) {
    tx.send(i % 2 ? std::optional(running) : std::nullopt);
  }
  // Assigning a new sender destroys the old one, which closes the channel the watch is reading.
  tx = qor_async::watch::channel<std::optional<qor_net::pairing::PairingStatus>>(std::nullopt)
           .first;  // the node side goes away: the watch ends
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto seen = events();
  EXPECT_LE(seen.size(), 100u);
  for (const auto& [type, data] : seen) {
    EXPECT_EQ(type, "pairing.changed");
    EXPECT_EQ(data, (nlohmann::json{{"pairing_id", "pr_3"}, {"state", "running"}}));
  }
}

TEST_F(WatchTest, after_a_restart_one_device_change_is_announced_once) {
  namespace code = qor_record::body::code;
  make_online();
  start(qor_state::online::kPhotoHome);
  restart_keys = f.home_keys;
  // The restart goes from photo home to mirror. A record watch left from the first start would
  // announce the change below a second time.
  ASSERT_TRUE(run(qor_state::online::restart_node(state, qor_state::online::kMirror)));
  ASSERT_TRUE(node());

  record.notify({about(code::kDeviceRenamed, device(0x42))}, std::nullopt);
  const auto seen = wait_events(2);
  // wait_events is asked for two events, so a second copy would come after it; the pause gives it
  // time to show up in later.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto later = events();
  EXPECT_EQ(seen, (Events{{"device.changed", changed(device(0x42))},
                          {"record.changed", devices_area()}}));
  EXPECT_TRUE(later.empty());
}

TEST_F(WatchTest, the_viewer_replica_observer_tells_of_freed_carried_photos) {
  make_online();
  state->set_library(open_library("viewer"));
  start(qor_state::online::kViewer);
  const auto replica = asked->last_replica();
  ASSERT_TRUE(replica && replica->observer);
  EXPECT_EQ(replica->own_role, qor_state::online::kViewer);
  (*replica->observer)({qor_transfer::sleep_guard::ReplicaSign::transfer, false});
  (*replica->observer)({qor_transfer::sleep_guard::ReplicaSign::flags_only, true});
  EXPECT_EQ(wait_events(1), (Events{{"carry.changed", {{"state", "freed"}}}}));
}

TEST_F(WatchTest, a_backup_that_stored_photos_or_a_stored_drop_wakes_the_photo_work) {
  make_online();
  state->set_library(open_library());
  start(qor_state::online::kPhotoHome);
  const auto backup = asked->last_backup_observer();
  const auto drop = asked->last_drop_observer();
  // Both observers are handed over in the start, which asks for backup and drop_receiver only when
  // a library is set, hence set_library first.
  ASSERT_TRUE(backup && drop);
  using qor_transfer::backup::BackupEvent;
  using qor_transfer::backup::Closed;
  (*backup)(BackupEvent{TestFamily::id(f.phone), 1, qor_transfer::backup::Opened{}});
  Closed nothing_stored;
  (*backup)(BackupEvent{TestFamily::id(f.phone), 1, nothing_stored});
  // The counter is read straight after the call without a wait, so the waking has to happen inside
  // the observer.
  EXPECT_EQ(woken.load(), 0);
  (*backup)(BackupEvent{TestFamily::id(f.phone), 2, qor_transfer::backup::Opened{}});
  Closed three_stored;
  three_stored.stored = 3;
  (*backup)(BackupEvent{TestFamily::id(f.phone), 2, three_stored});
  EXPECT_EQ(woken.load(), 1);
  (*drop)({qor_state::online::DropNote::Kind::hash_only});
  EXPECT_EQ(woken.load(), 1);
  (*drop)({qor_state::online::DropNote::Kind::stored});
  EXPECT_EQ(woken.load(), 2);
}

TEST_F(WatchTest, the_folder_watchers_first_scan_tells_of_the_photos_found) {
  make_online();
  put("Sam/a.jpg", jpeg_like("a"));
  put("Sam/b.jpg", jpeg_like("b"));
  auto library = person_library();
  auto watcher = qor_state::online::start_watcher(state, library, photos);
  ASSERT_TRUE(watcher);
  std::optional<nlohmann::json> finished;
  // At most 1000 rounds of 10 ms, about ten seconds of real time, in which the test clock moves up
  // to 500 seconds.
  for (int i = 0; i < 1000 && !finished; ++i) {
    for (auto& [type, data] : events()) {
      // An event with a scanning key does not mark the end of the scan; the one without it carries
      // the final counts.
      if (type == "photos.changed" && !data.contains("scanning")) finished = data;
    }
    if (finished) break;
    // The watcher waits on the test clock before its first scan.
    clock->advance(std::chrono::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(finished);
  // A new index is built by this first scan.
  EXPECT_EQ(*finished,
            (nlohmann::json{{"added", 2}, {"gone", 0}, {"changed", 0}, {"rebuild", true}}));
}

TEST(OnlineReads, role_codes_and_role_bytes) {
  TestFamily f;
  const auto record = f.record_for(TestFamily::id(f.home));
  EXPECT_EQ(qor_state::online::role_code_of(record, TestFamily::id(f.home)), 1u);
  EXPECT_EQ(qor_state::online::role_code_of(record, device(0x77)), 1u);  // unknown: 1
  // Codes 1 to 5 give the byte one below them, 4 giving 3; the codes 0 and 6 outside that range
  // fall back to 0.
  for (auto [code, byte] : std::vector<std::pair<std::uint64_t, std::uint8_t>>{
           {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 0}}) {
    EXPECT_EQ(qor_state::online::role_byte_of(code), byte) << code;
  }
  // No padding and no cut: zero is a single digit, and a full 64-bit value keeps its sixteen
  // digits.
  EXPECT_EQ(qor_state::online::pairing_id_text(0), "pr_0");
  EXPECT_EQ(qor_state::online::pairing_id_text(0xabcdef0123456789ull), "pr_abcdef0123456789");
}

}  // namespace
}  // namespace qor_state::testing
