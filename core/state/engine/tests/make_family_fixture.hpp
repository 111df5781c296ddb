/*
 * Runs the making of a family from new secret to finished folder, and gives tests a view of what
 * it left on disk and in the state. make_state has to come first, because create, saved and
 * words_state work on the state it sets. create keeps the secret before the family is made and
 * forgets it again when making fails, so that the same test can call it a second time. TearDown
 * stops the node while the runtime is still there to run the shutdown.
 */
#pragma once
// An engine state on the key store of a keys folder (or a system store
// given), whose node binds 127.0.0.1, and the create request's steps: a new
// recovery secret kept as the pending item, then the family made in a
// temporary folder.

#include <array>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "key_fixture.hpp"
#include "qor/api/events/bus.hpp"
#include "qor/crypto/device.hpp"
#include "qor/keystore/device_keys.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/state/engine/family_setup.hpp"
#include "qor/state/engine/online.hpp"

namespace qor_state::testing {

using qor_crypto::recovery::RecoverySecret;

// A missing or malformed file makes parse throw, so the test fails there and does not go on with
// an empty document.
inline nlohmann::json read_json(const fs::path& p) {
  std::ifstream in(p);
  return nlohmann::json::parse(in);
}

class MakeFamilyTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    log().clear();
  }
  void TearDown() override {
    // A test may end without having called make_state.
    if (!state) return;
    // The node is taken out of the state and shut down here, before the fixture's members go,
    // because the shutdown needs the runtime. It gets at most ten seconds.
    if (auto old = state->take_node()) {
      (void)rt.block_on(old->node.shutdown_within(std::chrono::seconds(10)));
    }
  }

  static qor_testkit::LogCapture& log() { return qor_testkit::LogCapture::get("qor_"); }
  static std::size_t logged(std::string_view message) { return log().with_message(message).size(); }

  std::shared_ptr<EngineState> make_state(StateSeams seams = {},
                                          SharedSystemKeyStore system = nullptr,
                                          std::uint16_t port = 0,
                                          qor_clock::SharedClock on_clock = nullptr) {
    EngineStateConfig c;
    // A test can bring a clock of its own; without one the state shares the fixture's clock, which
    // the test can set.
    c.clock = on_clock ? on_clock : qor_clock::SharedClock(clock);
    c.app_version = "1.2.3";
    c.computer_name = "Kitchen";
    c.app_data = app_data;
    c.keys_folder = keys;
    c.events = bus;
    c.node.bind_ipv4 = 0x7f000001;
    c.node.port = port;
    // With no further ports, a test that names a port leaves the node no other to turn to.
    c.node.further_ports = 0;
    c.node.node_switch = false;
    state = EngineState::create(std::move(c), std::move(seams));
    if (system) state->with_system_key_store(std::move(system));
    state->online().set_parts(qor_state::online::online_parts());
    return state;
  }

  template <class T>
  T await(boost::asio::awaitable<T> body) {
    auto r = rt.block_on(std::move(body));
    if (!r) throw std::runtime_error(r.error().message());
    // With a void T there is no value to move out, and the function ends after the error check.
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // The create request's steps: a new secret kept as the pending item,
  // then the family; the pending item is forgotten when making fails.
  std::expected<nlohmann::json, ApiError> create() {
    auto made = qor_state::online::new_recovery_secret(*state);
    if (!made) return std::unexpected(made.error());
    // Stored in the fixture before anything is kept, so a test can work out the expected ids, keys
    // and words from it. A second call of create replaces it.
    secret.emplace(std::move(*made));
    // Chosen once, so that keeping and forgetting concern the same store.
    auto store = state->choose_key_store().store;
    auto kept = await(qor_state::online::keep_recovery_pending_reporting(state, store, *secret));
    if (!kept) return std::unexpected(kept.error());
    auto r = await(qor_state::online::make_family(state, keys_of_this_computer,
                                                  secret->family_root_key(), family_name, "Anna",
                                                  photos.string()));
    // Reached just when making failed. A failed keep has already returned above, and
    // keep_recovery_pending_reporting takes back its own item.
    if (!r) await(qor_state::online::forget_recovery_pending(store));
    return r;
  }

  // Looks for a key file; an item kept in a system store does not show here.
  bool pending_file() const {
    return fs::exists(keys / ks::key_file_name(ks::KeyItem::RecoveryPending));
  }
  bool hidden_folder() const { return fs::exists(qor_library::qordir::QorPaths(photos).root); }
  // Read from the disk on each call, so it shows what was really written and not what the state
  // believes.
  std::string settings_mark() const {
    return read_json(qor_library::qordir::QorPaths(photos).settings_json)
        .value("recovery_words", "");
  }
  std::expected<nlohmann::json, ApiError> saved() {
    return await(state->setup_recovery_words_saved_impl());
  }
  std::string words_state() const {
    return std::string(recovery_words_word(state->recovery_key_state().value_or(kWordsNone)));
  }

  qor_async::Runtime rt{{.workers = 2, .blocking_threads = 2}};
  std::shared_ptr<qor_api::events::EventBus> bus =
      std::make_shared<qor_api::events::EventBus>(clock);
  fs::path keys = dir.path() / "app" / "keys";
  // The fixed seed gives the same device keys in each run. Tests take the expected device id from
  // here instead of trusting the one in the answer.
  qor_crypto::device::SharedDeviceKeys keys_of_this_computer = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x42);
    return qor_crypto::device::DeviceRootSecret::from_bytes(seed).device_keys();
  }();
  std::optional<RecoverySecret> secret;
  std::string family_name = "The Smiths";
  std::shared_ptr<EngineState> state;
};

}  // namespace qor_state::testing
