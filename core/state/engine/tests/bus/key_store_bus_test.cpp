// The key store choice against the real keyring (gnome-keyring on a
// session bus of its own) and without any session bus, checked with the
// system's own tools.
#include <thread>

#include "../key_fixture.hpp"
#include "../make_family_fixture.hpp"
#include "bus_mode.hpp"
#include "qor/testkit/command.hpp"

namespace qor_state::testing {
namespace {

using ks::KeyItem;

// What the desktop's own tool finds of this program's device key.
std::string keyring_search() {
  // Both streams are joined because a find may be spread over the tool's output and its error
  // stream, and the callers look for one substring in the whole.
  auto r = qor_testkit::run_command("secret-tool search --all account device-root-v1");
  return r.out + r.err;
}

// Presence and absence are both tested with this text, so it has to name the same account as the
// search command; a mismatch would make the "gone" checks pass for nothing.
constexpr std::string_view kFound = "attribute.account = device-root-v1";

TEST_F(KeyStateTest, TheKeyringKeepsTheDeviceKeyAndTheRemoverTakesItOut) {
  REQUIRE_BUS("keyring");
  auto s = make_keyed();
  s->with_product_system_key_store();
  ASSERT_TRUE(s->uses_system_key_store());
  EXPECT_EQ(s->key_store_name(), "secret_service");

  auto loaded = await(qor_state::online::load_device(s));
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The first load has to make the key, otherwise the second load below could not show that the
  // keyring kept it.
  EXPECT_TRUE(loaded->device.created_now);
  EXPECT_EQ(s->key_choice_note(),
            (KeyChoiceNote{false, ks::StoreKind::SecretService, std::nullopt}));
  EXPECT_EQ(s->engine_info()["key_store"], "secret_service");
  EXPECT_EQ(s->kept_key_store(), loaded->store);
  // The key lives in one place only: with the keyring in use no key file is written, and the
  // marker is the only one of the two found on disk.
  EXPECT_FALSE(key_file_exists(KeyItem::DeviceRoot));
  EXPECT_TRUE(marker_exists());
  EXPECT_NE(keyring_search().find(kFound), std::string::npos) << keyring_search();

  // Another run of the engine finds the same device in the keyring.
  auto next = make_keyed();
  next->with_product_system_key_store();
  auto again = await(qor_state::online::load_device(next));
  ASSERT_TRUE(again) << again.error().message();
  // A false `created_now` together with an equal device id shows that the key was read back, not
  // made anew.
  EXPECT_FALSE(again->device.created_now);
  EXPECT_EQ(again->device.keys->device_id(), loaded->device.keys->device_id());

  // The remover is blocking work, so it runs through `run_blocking`. The result has two layers:
  // the outer one says whether the job ran, the inner one whether the removal worked.
  auto removed = await(qor_async::run_blocking(s->key_remover()));
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->has_value()) << removed->error().message();
  EXPECT_EQ(keyring_search().find(kFound), std::string::npos) << keyring_search();
  EXPECT_FALSE(marker_exists());
}

TEST_F(KeyStateTest, WithoutASessionBusTheKeyFileServes) {
  REQUIRE_BUS("none");
  auto s = make_keyed();
  // The system store is asked for here just as in the keyring test; it is the absent bus that
  // turns the choice to the file.
  s->with_product_system_key_store();
  EXPECT_FALSE(s->uses_system_key_store());
  EXPECT_EQ(s->key_store_name(), "file");

  auto loaded = await(qor_state::online::load_device(s));
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The note names the file as the store and carries no error, so a missing bus counts as an
  // ordinary choice and not as a failed load.
  EXPECT_EQ(s->key_choice_note(), (KeyChoiceNote{false, ks::StoreKind::File, std::nullopt}));
  auto mode = qor_testkit::run_command(
      "stat -c %a '" + (keys / ks::key_file_name(KeyItem::DeviceRoot)).string() + "'");
  // `stat` prints the octal mode and a newline, so this is read and write for the owner and
  // nothing for others.
  EXPECT_EQ(mode.out, "600\n");
  EXPECT_FALSE(marker_exists());
}

// What the desktop's own tool finds of a new family's pending words.
std::string pending_search() {
  auto r = qor_testkit::run_command("secret-tool search --all account recovery-pending-v1");
  return r.out + r.err;
}

constexpr std::string_view kPendingFound = "attribute.account = recovery-pending-v1";

TEST_F(MakeFamilyTest, TheNewFamilysWordsWaitInTheKeyringUntilSaved) {
  REQUIRE_BUS("keyring");
  make_state();
  state->with_product_system_key_store();
  auto answer = create();
  ASSERT_TRUE(answer) << answer.error().body();
  // The family file holds only the name of the store, so a reader of the photo folder learns where
  // the key is kept but not the key.
  EXPECT_EQ(read_json(qor_library::qordir::QorPaths(photos).family_json).at("key_ref"),
            (nlohmann::json{{"store", "secret_service"}}));
  EXPECT_NE(pending_search().find(kPendingFound), std::string::npos) << pending_search();
  EXPECT_FALSE(pending_file());

  auto words = state->setup_recovery_words();
  ASSERT_TRUE(words) << words.error().body();
  EXPECT_EQ(words->at("words").size(), 12U);

  // Saving ends the wait: the settings get their mark and the pending entry leaves the keyring,
  // while before it the words could still be read back.
  auto ok = saved();
  ASSERT_TRUE(ok) << ok.error().body();
  EXPECT_EQ(settings_mark(), "saved");
  EXPECT_EQ(pending_search().find(kPendingFound), std::string::npos) << pending_search();
}

TEST_F(MakeFamilyTest, AStartOverLeavesNoKeyInTheKeyring) {
  REQUIRE_BUS("keyring");
  make_state();
  state->with_product_system_key_store();
  // This computer's key in the keyring, then the family.
  auto loaded = await(qor_state::online::load_device(state));
  ASSERT_TRUE(loaded) << loaded.error().message();
  auto answer = create();
  ASSERT_TRUE(answer) << answer.error().body();
  // Both entries must be present before the start over, or their absence afterwards would prove
  // nothing.
  ASSERT_NE(keyring_search().find(kFound), std::string::npos) << keyring_search();
  ASSERT_NE(pending_search().find(kPendingFound), std::string::npos) << pending_search();

  // The request may wait for the library on the hand-set clock.
  auto run = rt.spawn(state->setup_start_over({{"confirm_family_name", "the smiths"}}));
  // Each turn moves the hand-set clock by 50 ms and sleeps 1 ms of real time. One big step could
  // come before the request has set its timer, and without the sleep the other threads would get
  // little chance to run.
  while (!run.is_finished()) {
    clock->advance(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto left = run.wait_blocking();
  // The layers are checked from outside in: first that the task was joined, then that the request
  // succeeded, and only then is the answer read.
  ASSERT_TRUE(left);
  ASSERT_TRUE(*left) << left->error().body();
  EXPECT_EQ((**left)["state"], "first_run");
  EXPECT_EQ(keyring_search().find(kFound), std::string::npos) << keyring_search();
  EXPECT_EQ(pending_search().find(kPendingFound), std::string::npos) << pending_search();
  EXPECT_FALSE(fs::exists(keys / sys::kMarkerName));
}

}  // namespace
}  // namespace qor_state::testing
