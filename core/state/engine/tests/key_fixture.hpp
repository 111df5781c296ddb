/*
 * Builds engine states for key store tests and lets the test act on the store behind the state's
 * back. make_keyed puts a state on the fixture's folders and attaches a system store when it is
 * given one. ThrowingStore hands its calls on to a shared FakeSystemStore, so a test can keep the
 * fake to lock or inspect it while the state talks to the wrapper. Coroutines go through await,
 * which blocks the test until the runtime has finished them.
 */
#pragma once
// An engine state with a keys folder of its own, a system store in memory
// that can lock, refuse or throw, and a runtime to await the key store's
// asynchronous calls on.

#include <atomic>
#include <stdexcept>

#include "fake_system_store.hpp"
#include "qor/async/runtime.hpp"
#include "qor/keystore/file_store.hpp"
#include "qor/keystore/system/marker.hpp"
#include "qor/state/engine/key_store.hpp"
#include "qor/testkit/log_capture.hpp"
#include "state_fixture.hpp"

namespace qor_state::testing {

namespace ks = qor_keystore;
namespace sys = qor_keystore::system;

// The in-memory store, with calls that throw while they are armed, as a
// failing pool task would.
class ThrowingStore final : public sys::SystemKeyStore {
 public:
  explicit ThrowingStore(std::shared_ptr<keystore_test::FakeSystemStore> inner)
      : inner_(std::move(inner)) {}

  // How many of the next calls throw. fetch_sub gives the value before the subtraction: set to 2,
  // the calls see 2 and 1 and throw, and the third sees 0 and passes. The count goes on falling
  // below zero, so arm it by assigning a number, not by adding to it.
  std::atomic<int> state_throws{0};
  std::atomic<int> create_throws{0};

  ks::StoreKind kind() const override { return inner_->kind(); }
  ks::StoreState state() override {
    if (state_throws.fetch_sub(1) > 0) throw std::runtime_error("the test broke the state query");
    return inner_->state();
  }
  ks::KeyStoreResult<std::optional<qor_crypto::SecretBytes>> load(ks::KeyItem item) override {
    return inner_->load(item);
  }
  ks::KeyStoreResult<bool> create(ks::KeyItem item, std::span<const std::uint8_t> bytes) override {
    // Throws before the inner store is reached, so nothing is written in the fake.
    if (create_throws.fetch_sub(1) > 0) throw std::runtime_error("the test broke the write");
    return inner_->create(item, bytes);
  }
  ks::KeyStoreResult<void> store(ks::KeyItem item, std::span<const std::uint8_t> bytes) override {
    return inner_->store(item, bytes);
  }
  ks::KeyStoreResult<void> delete_item(ks::KeyItem item) override {
    return inner_->delete_item(item);
  }
  ks::KeyStoreResult<void> set_aside(ks::KeyItem item, std::uint64_t stamp) override {
    return inner_->set_aside(item, stamp);
  }
  ks::KeyStoreResult<void> clean_up() override { return inner_->clean_up(); }

 private:
  std::shared_ptr<keystore_test::FakeSystemStore> inner_;
};

class KeyStateTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    // Counts taken by logged must not include messages from before the test.
    log().clear();
  }

  // No system store unless one is given.
  std::shared_ptr<EngineState> make_keyed(SharedSystemKeyStore system = nullptr) {
    EngineStateConfig c;
    c.clock = clock;
    c.app_version = "1.2.3";
    c.computer_name = "Kitchen";
    c.app_data = app_data;
    c.keys_folder = keys;
    auto s = EngineState::create(std::move(c));
    // Attached before the state is returned, so the caller's first key store call already sees the
    // system store.
    if (system) s->with_system_key_store(std::move(system));
    return s;
  }

  template <class T>
  T await(boost::asio::awaitable<T> body) {
    auto r = rt.block_on(std::move(body));
    // A failed run becomes an exception, which the test framework reports as a failure of the
    // test. T cannot be void here, as a value is moved out.
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*r);
  }

  static qor_testkit::LogCapture& log() { return qor_testkit::LogCapture::get("qor_"); }
  static std::size_t logged(std::string_view message) { return log().with_message(message).size(); }

  bool marker_exists() const { return fs::exists(keys / sys::kMarkerName); }
  bool key_file_exists(ks::KeyItem item) const {
    return fs::exists(keys / ks::key_file_name(item));
  }

  // Just a path: the fixture does not create the folder.
  fs::path keys = dir.path() / "app" / "keys";
  std::shared_ptr<keystore_test::FakeSystemStore> fake =
      std::make_shared<keystore_test::FakeSystemStore>();
  // Declared last and so destroyed first, before the fake store and the paths its tasks may use.
  qor_async::Runtime rt{{.workers = 1, .blocking_threads = 2}};
};

}  // namespace qor_state::testing
