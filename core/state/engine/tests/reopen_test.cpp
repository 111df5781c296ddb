// A family's computer comes back to it at the next start: a family made by
// one engine state, which then quits, is reopened by a new one on the same
// app-data folder, and the stop at quit closes the node within its limit.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "make_family_fixture.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/qordir/settings.hpp"
#include "qor/net/node_files/node_files.hpp"
#include "qor/state/engine/start_over.hpp"

namespace qor_state::testing {
namespace {

using namespace std::chrono_literals;
using qor_library::qordir::RecoveryWordsMark;

// The keyring, whose deletions of the pending recovery item fail while
// armed.
class DeleteRefusingStore final : public sys::SystemKeyStore {
 public:
  explicit DeleteRefusingStore(std::shared_ptr<keystore_test::FakeSystemStore> inner)
      : inner_(std::move(inner)) {}
  std::atomic<bool> refuse{false};

  ks::StoreKind kind() const override { return inner_->kind(); }
  ks::StoreState state() override { return inner_->state(); }
  ks::KeyStoreResult<std::optional<qor_crypto::SecretBytes>> load(ks::KeyItem item) override {
    return inner_->load(item);
  }
  ks::KeyStoreResult<bool> create(ks::KeyItem item, std::span<const std::uint8_t> bytes) override {
    return inner_->create(item, bytes);
  }
  ks::KeyStoreResult<void> store(ks::KeyItem item, std::span<const std::uint8_t> bytes) override {
    return inner_->store(item, bytes);
  }
  ks::KeyStoreResult<void> delete_item(ks::KeyItem item) override {
    // Returns before the inner store is asked, so the item stays where it is. Deletions of other
    // items, and of this one while `refuse` is off, go through.
    if (refuse && item == ks::KeyItem::RecoveryPending) {
      return std::unexpected(ks::KeyStoreError::unavailable("the test refuses the deletion"));
    }
    return inner_->delete_item(item);
  }
  ks::KeyStoreResult<void> set_aside(ks::KeyItem item, std::uint64_t stamp) override {
    return inner_->set_aside(item, stamp);
  }
  ks::KeyStoreResult<void> clean_up() override { return inner_->clean_up(); }

 private:
  std::shared_ptr<keystore_test::FakeSystemStore> inner_;
};

class ReopenTest : public MakeFamilyTest {
 protected:
  // Lives as long as the test and not the state, so what one run stores is there for the next.
  std::shared_ptr<keystore_test::FakeSystemStore> fake =
      std::make_shared<keystore_test::FakeSystemStore>();

  // A family made as the create request makes it: with the keys the key
  // store keeps for this computer.
  void make_family_here(SharedSystemKeyStore system = nullptr) {
    // The device keys are loaded first and handed to the fixture before create(), so the family is
    // made for the very keys that the next start will load. A null `system` leaves the state with
    // the key files.
    make_state({}, system);
    auto loaded = rt.block_on(qor_state::online::load_device(state));
    ASSERT_TRUE(loaded && *loaded);
    keys_of_this_computer = (*loaded)->device.keys;
    auto made = create();
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(state->running_node());
  }

  // The engine ends: its node closed and every handle of the library gone,
  // so that the next start can take the folder's lock.
  void quit() {
    // Needs an open library. The weak handle is taken first because it is the means of seeing,
    // after the state is gone, whether somebody still holds the library.
    auto weak = state->library()->downgrade();
    if (auto old = state->take_node()) {
      (void)rt.block_on(old->node.shutdown_within(10s));
    }
    state.reset();
    // Work that is still ending may hold a handle for a moment, so this waits up to 2000 times 5
    // ms, 10 seconds, and fails the test if the library is not released by then.
    for (int i = 0; i < 2000 && !weak.is_closed(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(weak.is_closed());
  }

  // There are two layers of failure: the outer one comes from running the call and is thrown, the
  // inner one is the engine's answer and goes back to the test.
  std::expected<void, ApiError> reopen() {
    auto r = rt.block_on(state->reopen_if_configured());
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*r);
  }

  // The library as another program would open it.
  std::optional<Library> open_again() const {
    qor_library::core::LibraryConfig c;
    c.photo_folder = photos;
    c.engine_version = "test";
    c.clock = clock;
    c.host = "test-host";
    c.device = keys_of_this_computer->device_id();
    c.known = true;
    // Succeeds only if the folder's lock is free, which is what the caller wants to learn. The
    // library returned holds the lock in turn, until the caller drops it.
    auto r = Library::open_with(std::move(c), {}, false);
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return std::nullopt;
    }
    return std::move(r->library);
  }

  void edit_family_json(std::string_view key, std::string value) {
    const fs::path file = qor_library::qordir::QorPaths(photos).family_json;
    // Replaces one top-level field and writes the rest back as read, so the file stays valid JSON
    // and just the one value fails to parse.
    auto j = read_json(file);
    j[std::string(key)] = std::move(value);
    std::ofstream(file, std::ios::trunc) << j.dump();
  }
};

TEST_F(ReopenTest, AFirstStartNotesTheKeyStoreAndOpensNothing) {
  make_state();
  ASSERT_TRUE(reopen());
  EXPECT_FALSE(state->library());
  EXPECT_EQ(state->step(), Step::family);
  EXPECT_TRUE(state->key_choice_note().has_value());
  EXPECT_EQ(state->engine_info().at("key_store"), "file");
  EXPECT_EQ(logged("engine start: the library is ready for the screens"), 0u);
}

TEST_F(ReopenTest, TheFamilyComesBackWithItsNodeAndTheReadyLine) {
  make_family_here();
  const auto family = state->engine_info().at("family_id");
  ASSERT_TRUE(state->setup_recovery_words_later().is_object());
  quit();

  make_state();
  log().clear();
  ASSERT_TRUE(reopen());
  ASSERT_TRUE(state->library());
  EXPECT_EQ(state->step(), Step::done);
  ASSERT_TRUE(state->running_node());
  const auto info = state->engine_info();
  EXPECT_EQ(info.at("family_id"), family);
  EXPECT_EQ(info.at("family_name"), "The Smiths");
  EXPECT_EQ(info.at("this_device").at("role"), "photo_home");
  // The words were put off, and their item is still kept.
  EXPECT_EQ(words_state(), "later");
  auto ready = log().with_message("engine start: the library is ready for the screens");
  ASSERT_EQ(ready.size(), 1u);
  for (const char* field : {"device_keys_ms", "library_open_ms", "family_record_ms", "key_store_ms",
                            "watcher_start_ms", "library_ready_after_ms"}) {
    EXPECT_TRUE(ready[0].fields.contains(field)) << field;
  }
  EXPECT_FALSE(state->key_trouble().has_value());

  // A second reopen while the family is open cannot take the folder's
  // lock; what the first installed stays in place.
  EXPECT_FALSE(reopen());
  EXPECT_TRUE(state->running_node());
  EXPECT_TRUE(state->library());
  EXPECT_EQ(state->engine_info().at("family_id"), family);
}

// The recovery words' state from settings.json's mark and the pending item.
TEST_F(ReopenTest, TheWordsStateFollowsTheMarkAndThePendingItem) {
  struct Case {
    const char* name;
    std::optional<RecoveryWordsMark> mark;
    bool item;
    const char* words;
    bool item_after;
  };
  // A saved mark outweighs the item, which is then deleted as left over. Without that mark, a kept
  // item means the words can still be shown, hence "later". A pending mark with no item is "lost",
  // because the words were not confirmed and are gone; with neither mark nor item nothing is
  // outstanding, and the answer is "saved".
  const Case cases[] = {
      {"pending, no item", RecoveryWordsMark::pending, false, "lost", false},
      {"pending, item", RecoveryWordsMark::pending, true, "later", true},
      {"saved, item", RecoveryWordsMark::saved, true, "saved", false},
      {"saved, no item", RecoveryWordsMark::saved, false, "saved", false},
      {"no mark, item", std::nullopt, true, "later", true},
      {"no mark, no item", std::nullopt, false, "saved", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_family_here();
    {
      // Held in a block of its own: quit() waits until no handle of the library is left, and this
      // one would keep it waiting until it gives up.
      auto lib = state->library();
      ASSERT_TRUE(lib);
      if (c.mark) {
        ASSERT_TRUE(lib->set_recovery_words_mark(*c.mark));
      } else {
        ASSERT_TRUE(lib->clear_recovery_words_mark());
      }
    }
    if (!c.item) fs::remove(keys / ks::key_file_name(ks::KeyItem::RecoveryPending));
    quit();

    make_state();
    ASSERT_TRUE(reopen());
    EXPECT_EQ(words_state(), c.words);
    EXPECT_EQ(pending_file(), c.item_after);

    // The next case starts from nothing.
    quit();
    fs::remove_all(app_data);
    fs::remove_all(photos);
    fs::create_directories(photos);
  }
}

TEST_F(ReopenTest, AStalePendingItemThatCannotBeDeletedIsTriedAgainAtTheNextStart) {
  auto system = std::make_shared<DeleteRefusingStore>(fake);
  make_family_here(system);
  ASSERT_TRUE(state->library()->set_recovery_words_mark(RecoveryWordsMark::saved));
  quit();

  // Armed after quit() and before the next state exists, so the refusal meets the clean-up at the
  // start. The failure costs a log line; the words count as saved all the same, since the mark
  // decides.
  system->refuse = true;
  make_state({}, system);
  log().clear();
  ASSERT_TRUE(reopen());
  EXPECT_EQ(words_state(), "saved");
  EXPECT_EQ(logged("the pending recovery key of a family whose words were saved could not be "
                   "removed; the next start tries again"),
            1u);
  quit();

  system->refuse = false;
  make_state({}, system);
  log().clear();
  ASSERT_TRUE(reopen());
  EXPECT_EQ(words_state(), "saved");
  EXPECT_EQ(logged("the pending recovery key of a family whose words were saved could not be "
                   "removed; the next start tries again"),
            0u);
  // Asks the fake store itself, past the wrapper and the engine, so the missing log line is backed
  // by the item really being gone.
  EXPECT_FALSE(fake->has(ks::KeyItem::RecoveryPending));
}

TEST_F(ReopenTest, AFamilyJsonThatDoesNotParseLeavesNoLibraryOpen) {
  struct Case {
    const char* key;
    const char* message;
  };
  const Case cases[] = {{"family", "family.json's family id does not parse"},
                        {"genesis", "family.json's genesis hash does not parse"}};
  make_family_here();
  quit();
  const fs::path file = qor_library::qordir::QorPaths(photos).family_json;
  const auto original = read_json(file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    edit_family_json(c.key, "not an id");
    make_state();
    auto r = reopen();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 500);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(state->library());
    // No handle of the failed open is kept: another open takes the lock.
    EXPECT_TRUE(open_again().has_value());
    state.reset();
    std::ofstream(file, std::ios::trunc) << original.dump();
  }
}

TEST_F(ReopenTest, ARememberedFolderThatIsAwayOpensNothingUntilItIsBack) {
  make_family_here();
  quit();
  const fs::path away = dir.path() / "unplugged";
  // Renaming stands in for a drive that was pulled: the remembered path leads nowhere while the
  // content stays intact.
  fs::rename(photos, away);

  make_state();
  ASSERT_TRUE(reopen());
  EXPECT_FALSE(state->library());
  ASSERT_TRUE(state->missing_main_folder().has_value());
  EXPECT_EQ(*state->missing_main_folder(), photos);
  EXPECT_EQ(state->engine_info().at("folder_conflict").at("reason"), "folder_missing");

  fs::rename(away, photos);
  ASSERT_TRUE(reopen());
  EXPECT_TRUE(state->library());
  EXPECT_FALSE(state->missing_main_folder().has_value());
}

TEST_F(ReopenTest, AnUnfinishedStartOverIsSettledAndNothingIsOpened) {
  make_family_here();
  quit();
  // A start over that stopped right after its mark.
  std::ofstream(app_data / "start-over.json") << R"({"started_ms":1,"v":1})";

  make_state();
  log().clear();
  ASSERT_TRUE(reopen());
  // The family's library is still in the photo folder, but finishing the start over comes first
  // and removes the configuration that leads to it.
  EXPECT_FALSE(state->library());
  EXPECT_EQ(state->step(), Step::family);
  EXPECT_FALSE(fs::exists(app_data / "start-over.json"));
  EXPECT_FALSE(fs::exists(app_data / "config.json"));
  auto done = log().with_message("start over: finished");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields.at("how"), "earlier_run");
  // The photo folder keeps its hidden folder.
  EXPECT_TRUE(hidden_folder());
}

TEST_F(ReopenTest, ANodeThatCannotStartLeavesTheFamilyOpen) {
  make_family_here();
  quit();
  // Another program holds the node's port.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The socket stays bound to the end of the test, and
  // its number is handed to the new state, whose node then finds the port in use.
  boost::asio::ip::udp::socket taken(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  make_state({}, nullptr, taken.local_endpoint().port());
  log().clear();
  ASSERT_TRUE(reopen());
  EXPECT_TRUE(state->library());
  EXPECT_EQ(state->step(), Step::done);
  EXPECT_FALSE(state->running_node());
  EXPECT_EQ(logged("engine start: the library is ready for the screens"), 1u);
  EXPECT_EQ(logged(qor_state::online::kStartFailed), 1u);
}

TEST_F(ReopenTest, TheStopAtQuitClosesTheNodeAndSavesAChangedLedger) {
  // First start: nothing to close.
  make_state();
  // With no node in place there is nothing to wait for, and the stop reports true; value_or(false)
  // turns a failed run into a failed check.
  EXPECT_TRUE(rt.block_on(state->stop_for_quit(3000ms)).value_or(false));
  state.reset();

  make_family_here();
  const fs::path counters =
      qor_library::qordir::QorPaths(photos).cache / qor_net::node_files::kPathCountersFile;
  // An unchanged ledger writes no file.
  {
    // Making the family may have changed the ledger, so its change mark is taken here and the stop
    // finds nothing to save. The block lets go of the node before the stop closes it.
    auto installed = state->installed_node();
    ASSERT_TRUE(installed);
    (void)installed->node.ctx()->ledger.take_dirty();
  }
  EXPECT_TRUE(rt.block_on(state->stop_for_quit(3000ms)).value_or(false));
  EXPECT_FALSE(state->running_node());
  EXPECT_FALSE(fs::exists(counters));
  EXPECT_TRUE(state->library());
  quit();

  make_state();
  ASSERT_TRUE(reopen());
  auto installed = state->installed_node();
  ASSERT_TRUE(installed);
  qor_record::ids::DeviceId peer;
  peer.bytes.fill(7);
  // Recording a contact marks the ledger as changed, which is what makes this stop write the file.
  // The handle is given up next, so the test does not hold on to the node while it is being
  // closed.
  installed->node.ctx()->ledger.touch(peer, clock->wall_ms());
  installed.reset();
  EXPECT_TRUE(rt.block_on(state->stop_for_quit(3000ms)).value_or(false));
  ASSERT_TRUE(fs::exists(counters));
  auto saved = qor_net::node_files::load_path_ledger(*state->library());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->last_contact(peer).has_value());
}

TEST_F(ReopenTest, ANodeStartedAfterTheStopAtQuitIsClosedNotPutInPlace) {
  // The run loop's reopen may still be starting the node when the quit's
  // stop has taken what was there: the late node must not serve on.
  make_family_here();
  quit();
  make_state();
  log().clear();
  // Stop first, reopen afterwards: the order is fixed here, so the late start is met on each run
  // and does not depend on timing between threads.
  EXPECT_TRUE(rt.block_on(state->stop_for_quit(3000ms)).value_or(false));
  EXPECT_TRUE(state->quitting());
  ASSERT_TRUE(reopen());
  EXPECT_TRUE(state->library());
  EXPECT_FALSE(state->installed_node());
  EXPECT_FALSE(state->running_node());
  // A node turned away because of the quit has a line of its own and does not count as a failed
  // start.
  EXPECT_EQ(logged(qor_state::online::kStartAfterQuit), 1u);
  EXPECT_EQ(logged(qor_state::online::kStartFailed), 0u);
}

}  // namespace
}  // namespace qor_state::testing
