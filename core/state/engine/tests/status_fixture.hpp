#pragma once
// An engine state with a real library and a real family record (a root,
// a Photo home that is this computer, a Mirror, a Viewer and an iPhone,
// added under the real rules), the phones' sessions played into its
// `Phones` and photos from them written into its index.

#include <cstring>
#include <memory>

#include "family_parts.hpp"
#include "qor/api/events/bus.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/state/engine/record_reads.hpp"
#include "qor/state/engine/status.hpp"
#include "state_fixture.hpp"

namespace qor_state::testing {

using nlohmann::json;
using qor_net::testfamily::TestFamily;
using qor_record::ids::DeviceId;
namespace ev = qor_transfer::backup;

class StatusTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    EngineStateConfig c;
    c.clock = clock;
    c.app_version = "1.2.3";
    c.computer_name = "Kitchen";
    c.app_data = app_data;
    c.events = bus;
    state = EngineState::create(std::move(c));
    state->on_status_computed([this] { ++computed; });
    observer = state->phones().observer(bus, clock);
  }

  // The family of the test; `members` false: only the genesis.
  void family(bool members = true) {
    fam = std::make_unique<TestFamily>(
        qor_net::testfamily::Options{.wall_ms = clock->wall_ms(), .members = members});
  }
  // A library whose first scan is done (a new index counts until then).
  void open() {
    auto lib = open_library();
    auto scanned = lib.scan(qor_library::scan::Scope::all());
    ASSERT_TRUE(scanned.has_value()) << scanned.error().debug();
    state->set_library(std::move(lib));
  }
  // This computer (the family's Photo home) runs its node over the record
  // as the family's writes made it so far.
  void node_up() {
    shared.emplace(fam->record_for(home()));
    state->set_node(NodeParts{std::make_shared<IdleRelay>(), *shared, home(), nullptr});
  }

  DeviceId home() const { return TestFamily::id(fam->home); }
  DeviceId iphone() const { return TestFamily::id(fam->phone); }

  // A second phone of the family's person with its own platform code.
  DeviceId add_phone(std::uint8_t seed, std::uint64_t platform) {
    return testing::add_phone(*fam, seed, platform);
  }

  // `n` photos in the index with `status`, from `from` (none: no device).
  void add_photos(std::optional<DeviceId> from, std::size_t n, std::uint8_t status = 1,
                  std::int64_t received_ms = 1'700'000'000'000) {
    const std::uint64_t first = photo_counter + 1;
    photo_counter += n;
    write_photos(first, n, from, status, received_ms);
  }
  // Photos `first` to `first + n - 1` (in the order they were added) again,
  // with another status.
  void write_photos(std::uint64_t first, std::size_t n, std::optional<DeviceId> from,
                    std::uint8_t status, std::int64_t received_ms = 1'700'000'000'000) {
    auto lib = state->library();
    ASSERT_TRUE(lib.has_value());
    auto r = lib->with_index([&](qor_library::index::Index& ix) {
      return ix.with_tx([&](qor_library::index::Index& tx) -> qor_library::index::Result<void> {
        for (std::uint64_t i = first; i < first + n; ++i) {
          qor_library::index::PhotoRow row;
          row.hash.bytes.fill(0);
          std::memcpy(row.hash.bytes.data(), &i, sizeof i);
          row.size = 1000;
          row.source_device = from;
          row.source = 1;
          row.media = 1;
          row.mime = "image/jpeg";
          row.original_name = "IMG.JPG";
          row.received_ms = received_ms;
          row.status = status;
          if (auto w = tx.upsert_photo(row); !w) return w;
        }
        return {};
      });
    });
    ASSERT_TRUE(r.has_value()) << r.error().debug();
  }

  void play(const DeviceId& phone, ev::BackupEvent::Variant what) {
    (*observer)(ev::BackupEvent{phone, session, std::move(what)});
  }
  // One whole session in which the phone reports its counts and ends
  // complete with `to_copy` still to copy; the last backup is now.
  void report(const DeviceId& phone, std::uint64_t to_copy,
              std::optional<std::uint64_t> not_looked_at = std::nullopt,
              std::uint64_t permission = 0) {
    ++session;
    play(phone, ev::Opened{});
    qor_state::phones::PhoneStats s;
    s.to_copy = to_copy;
    s.not_looked_at = not_looked_at;
    s.permission = permission;
    play(phone, ev::Stats{s});
    play(phone, ev::Closed{.still_to_copy = to_copy});
  }

  std::shared_ptr<qor_api::events::EventBus> bus =
      std::make_shared<qor_api::events::EventBus>(clock);
  std::shared_ptr<EngineState> state;
  qor_transfer::backup::BackupObserver observer;
  std::unique_ptr<TestFamily> fam;
  std::optional<SharedRecord> shared;
  std::uint64_t photo_counter = 0;
  std::atomic<int> computed{0};
  std::uint64_t session = 0;
};

}  // namespace qor_state::testing
