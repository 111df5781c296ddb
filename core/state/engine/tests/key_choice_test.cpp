// The engine state's side of the key store choice: what it notes, keeps
// and shows, the device load, the remover, and the fallback when a pool
// task dies.
#include "key_fixture.hpp"
#include "qor/crypto/device.hpp"
#include "qor/keystore/item.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/testkit/command.hpp"

namespace qor_state::testing {
namespace {

using ks::KeyItem;
using nlohmann::json;

// Encodes a device root key whose 32 bytes are all `fill`, with a fixed creation time. The fill
// decides the device: 8 and 9 give two different devices, which is what the conflict test relies
// on.
std::vector<std::uint8_t> device_item(std::uint8_t fill) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(fill);
  auto secret = qor_crypto::device::DeviceRootSecret::from_bytes(raw);
  auto bytes =
      ks::item::encode_device_root(secret, secret.device_keys()->device_id(), 1'780'000'000'000);
  // The span points into `bytes`, which ends with this function, so the content is copied into a
  // vector the caller owns.
  return {bytes.span().begin(), bytes.span().end()};
}

// Wraps an item under an installation's id, the form in which the keyring entry counts as this
// installation's own. A bare item put in the keyring is instead set aside as an earlier
// installation's.
std::vector<std::uint8_t> sealed(const sys::InstallId& install,
                                 const std::vector<std::uint8_t>& item) {
  auto s = sys::seal(install, item);
  return {s.span().begin(), s.span().end()};
}

// A marker that cannot be read and one that isn't there both come back as nullopt. A caller that
// dereferences the result must first have run a choice that wrote the marker.
std::optional<sys::MarkerData> marker_in(const fs::path& keys) {
  auto r = sys::FileMarker(keys).read();
  return r ? *r : std::nullopt;
}

// No choice runs in this test, so the name depends only on whether a system store was given: none
// means "file".
TEST_F(KeyStateTest, TheStoreNameBeforeAnyChoiceIsTheSystemStoresOrTheKeyFile) {
  auto plain = make_keyed();
  EXPECT_EQ(plain->key_store_name(), "file");
  EXPECT_FALSE(plain->uses_system_key_store());
  EXPECT_EQ(plain->engine_info()["key_store"], "file");

  auto with_system = make_keyed(fake);
  EXPECT_EQ(with_system->key_store_name(), "secret_service");
  EXPECT_TRUE(with_system->uses_system_key_store());
  EXPECT_EQ(with_system->engine_info()["key_store"], "secret_service");
  // A name can be shown before a store is kept: nothing has been chosen, so there is neither a
  // reason to wait nor a store to hand out.
  EXPECT_EQ(with_system->key_store_waiting(), std::nullopt);
  EXPECT_EQ(with_system->kept_key_store(), nullptr);
}

TEST_F(KeyStateTest, ALoadMakesStoresAndReadsBackKeysInAPrivateKeyFileAndGivesTheSameDeviceAgain) {
  auto s = make_keyed();
  auto first = await(qor_state::online::load_device(s));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->device.created_now);
  EXPECT_EQ(first->device.created_ms, clock->wall_ms());
  EXPECT_EQ(s->key_choice_note(), (KeyChoiceNote{false, ks::StoreKind::File, std::nullopt}));
  // The load runs the choice itself and leaves its store kept in the state, as the same object it
  // returns.
  EXPECT_EQ(s->kept_key_store(), first->store);
  EXPECT_EQ(logged("key store chosen on a blocking thread"), 1u);

  // A new state shares only the keys folder with the first one, so an equal device id shows that
  // the key came from disk and not from memory.
  auto again = await(qor_state::online::load_device(make_keyed()));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->device.created_now);
  EXPECT_EQ(again->device.keys->device_id(), first->device.keys->device_id());

  // Checked by the system's own tool: only the owner may read the key.
  auto mode = qor_testkit::run_command(
      "stat -c %a '" + (keys / ks::key_file_name(KeyItem::DeviceRoot)).string() + "'");
  EXPECT_EQ(mode.out, "600\n");
}

TEST_F(KeyStateTest, ALockedKeyringIsWaitedForAndChosenAgainOnTheNextUse) {
  auto s = make_keyed(fake);
  ASSERT_TRUE(await(qor_state::online::load_device(s)));  // the key now lives in the keyring
  ASSERT_TRUE(marker_exists());
  ASSERT_NE(s->kept_key_store(), nullptr);
  fake->lock();

  // An explicit choice runs even though a store is already kept. Its waiting result replaces that
  // store with null, so the unlocked one from before isn't handed out any longer.
  auto waiting = await(s->choose_key_store_async());
  EXPECT_EQ(waiting.waiting, sys::WaitReason::Locked);
  EXPECT_EQ(s->key_store_waiting(), "locked");
  EXPECT_EQ(s->kept_key_store(), nullptr);
  // Waiting doesn't fall back to the key file: the name stays that of the system store.
  EXPECT_EQ(s->key_store_name(), "secret_service");
  auto info = s->engine_info();
  EXPECT_EQ(info["key_store_wait"], "locked");
  // Waiting and trouble are shown under separate keys; a locked keyring sets only the first.
  EXPECT_FALSE(info.contains("key_store_problem"));
  // Whatever needs the key meets the waiting store and says why.
  auto refused = await(qor_state::online::load_device(s));
  ASSERT_FALSE(refused);
  auto e = qor_state::online::key_error(*s, refused.error());
  EXPECT_EQ(e.status(), 503);
  EXPECT_EQ(e.code(), "key_store_locked");
  EXPECT_EQ(*e.details(), (json{{"reason", "locked"}, {"store", "secret_service"}}));

  fake->unlock();
  // Emptied so that the count below covers only the choice made after the unlock.
  log().clear();
  // With nothing kept, key_store_kept() runs a choice of its own, which accounts for the one log
  // line expected next.
  auto kept = await(s->key_store_kept());
  EXPECT_EQ(logged("key store chosen on a blocking thread"), 1u);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(s->kept_key_store(), kept);
  EXPECT_EQ(s->key_store_waiting(), std::nullopt);
  EXPECT_FALSE(s->engine_info().contains("key_store_wait"));
  ASSERT_TRUE(kept->load(KeyItem::DeviceRoot).value().has_value());

  // Kept: the next use takes it without choosing.
  log().clear();
  EXPECT_EQ(await(s->key_store_kept()), kept);
  EXPECT_EQ(logged("key store chosen on a blocking thread"), 0u);
}

// The state remembers trouble apart from the latest choice's result. Key 8 starts in the key file
// and is copied to the keyring, key 9 then takes the copy's place there, and the two stores
// disagree until the file is removed.
TEST_F(KeyStateTest, AConflictStaysTheProblemAfterAReadyChoiceUntilClearedOnPurpose) {
  auto s = make_keyed(fake);
  auto mine = device_item(8);
  ASSERT_TRUE(ks::linux::FileKeyStore(keys).store(KeyItem::DeviceRoot, mine));
  auto copied = await(s->choose_key_store_async());
  // The copy leaves the key file in place; the conflict below needs both stores to hold a key.
  ASSERT_EQ(copied.moves.at(0).second.kind, sys::MoveOutcome::Kind::Copied);
  auto copy_lines = log().with_message("key copied into the system key store");
  ASSERT_EQ(copy_lines.size(), 1u);
  EXPECT_EQ(copy_lines[0].fields.at("item"), "device-root-v1");

  // Sealed with the id from this installation's marker, so that it is compared with the key file's
  // item. Unsealed, it would be set aside and no conflict would arise. The marker exists because
  // the choice above made the copy.
  fake->put(KeyItem::DeviceRoot, sealed(marker_in(keys)->install, device_item(9)));
  auto conflict = await(s->choose_key_store_async());
  EXPECT_EQ(conflict.problem, sys::KeyProblem::Conflict);
  EXPECT_EQ(s->key_trouble(), "conflict");
  auto warned = log().with_message(
      "two different keys are kept (system key store and key file): nothing was changed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, qor_applog::Level::Warn);
  EXPECT_EQ(warned[0].fields.at("item"), "device-root-v1");

  // The person settles it: the key file goes, the keyring's key stays.
  fs::remove(keys / ks::key_file_name(KeyItem::DeviceRoot));
  auto ready = await(s->choose_key_store_async());
  // This choice reports no problem, yet key_trouble() below still says "conflict": a ready choice
  // doesn't clear what the state has noted.
  EXPECT_EQ(ready.problem, std::nullopt);
  EXPECT_EQ(ready.waiting, std::nullopt);
  EXPECT_NE(s->kept_key_store(), nullptr);
  EXPECT_EQ(s->key_trouble(), "conflict");
  EXPECT_EQ(s->engine_info()["key_store_problem"], "conflict");

  // A newly noted error replaces the earlier reason, so "conflict" becomes "denied". Only the
  // nullopt passed next removes it.
  s->note_key_trouble(ApiError::key_store_lost("secret_service", "denied"));
  EXPECT_EQ(s->key_trouble(), "denied");
  s->note_key_trouble(std::nullopt);
  EXPECT_EQ(s->key_trouble(), std::nullopt);
  EXPECT_FALSE(s->engine_info().contains("key_store_problem"));
}

TEST_F(KeyStateTest, NotedStepsTheEarlierKeyNoticeAndForgetting) {
  auto s = make_keyed(fake);
  // An item an earlier installation left in the keyring is set aside.
  fake->put(KeyItem::DeviceRoot, device_item(4));
  // Made here but stored further down, after the first choice, so that this choice meets only the
  // earlier keyring item and the pending one.
  auto mine = device_item(5);
  // Two bytes don't decode as an item, so the choice leaves them in the file and logs why instead
  // of copying them.
  ASSERT_TRUE(ks::linux::FileKeyStore(keys).store(KeyItem::RecoveryPending,
                                                  std::vector<std::uint8_t>{1, 2}));
  auto choice = await(s->choose_key_store_async());
  EXPECT_TRUE(choice.earlier_key_set_aside);
  EXPECT_EQ(s->engine_info()["key_store_notice"], "earlier_key_set_aside");
  auto stays = log().with_message("key stays in the key file for now");
  ASSERT_EQ(stays.size(), 1u);
  EXPECT_EQ(stays[0].fields.at("item"), "recovery-pending-v1");
  EXPECT_EQ(stays[0].fields.at("why"), "the key file does not hold a usable item");

  // A later start of the same installation finds the key file's copy in
  // the keyring and removes the file.
  fs::remove(keys / ks::key_file_name(KeyItem::RecoveryPending));
  // The pending file is gone by now, which leaves the device root as the first entry in `moves`.
  ASSERT_TRUE(ks::linux::FileKeyStore(keys).store(KeyItem::DeviceRoot, mine));
  ASSERT_EQ(await(s->choose_key_store_async()).moves.at(0).second.kind,
            sys::MoveOutcome::Kind::Copied);
  // Moving a key takes two states: the first copies it and keeps the file (Copied), and this one
  // finds the copy and removes the file (Moved).
  auto later = make_keyed(fake);
  log().clear();
  ASSERT_EQ(await(later->choose_key_store_async()).moves.at(0).second.kind,
            sys::MoveOutcome::Kind::Moved);
  EXPECT_EQ(logged("key file removed: the key is in the system key store"), 1u);
  EXPECT_FALSE(key_file_exists(KeyItem::DeviceRoot));

  // Forgetting drops the note, the kept store and the notice together. The name is then again the
  // one shown before any choice.
  later->forget_key_choice();
  EXPECT_EQ(later->key_choice_note(), std::nullopt);
  EXPECT_EQ(later->kept_key_store(), nullptr);
  EXPECT_EQ(later->key_store_name(), "secret_service");
  EXPECT_FALSE(later->engine_info().contains("key_store_notice"));
}

TEST_F(KeyStateTest, APoolTaskThatThrowsIsReplacedByAChoiceOnTheCallingTask) {
  auto throwing = std::make_shared<ThrowingStore>(fake);
  // One throw is enough to break the pool's attempt and leaves the second attempt, on the calling
  // task, to succeed.
  throwing->state_throws = 1;
  auto s = make_keyed(throwing);
  auto choice = await(s->choose_key_store_async());
  EXPECT_EQ(choice.waiting, std::nullopt);
  EXPECT_EQ(choice.kind, ks::StoreKind::SecretService);
  EXPECT_EQ(s->kept_key_store(), choice.store);
  // Both attempts are logged: the pool's line carries the exception's text in `error`, and the
  // fallback has a line of its own.
  auto pool = log().with_message("key store chosen on a blocking thread");
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_TRUE(pool[0].fields.contains("took_ms"));
  EXPECT_NE(pool[0].fields.at("error").find("the test broke the state query"), std::string::npos);
  auto here = log().with_message("key store chosen on the calling thread");
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0].fields.at("took_ms"), "0");
}

// Unlike a choice, a load isn't tried again on the calling task. The exception becomes an error
// with a fixed text and status 500, whereas a locked store gives 503.
TEST_F(KeyStateTest, ALoadWhosePoolTaskThrowsSaysTheTaskStopped) {
  auto throwing = std::make_shared<ThrowingStore>(fake);
  throwing->create_throws = 1;
  auto s = make_keyed(throwing);
  auto r = await(qor_state::online::load_device(s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the key store did not answer: the key store task stopped");
  auto e = qor_state::online::key_error(*s, r.error());
  EXPECT_EQ(e.status(), 500);
  EXPECT_EQ(e.message(), "the key store did not answer: the key store task stopped");
}

TEST_F(KeyStateTest, TheRemoverDeletesBothItemsAndTheMarker) {
  auto s = make_keyed(fake);
  ASSERT_TRUE(await(qor_state::online::load_device(s)));
  auto kept = await(s->key_store_kept());
  // The load stored only the device root; the second item is added by hand so that the remover has
  // both to delete.
  ASSERT_TRUE(kept->store(KeyItem::RecoveryPending, std::vector<std::uint8_t>{7}));
  ASSERT_TRUE(fake->has(KeyItem::DeviceRoot));
  ASSERT_TRUE(fake->has(KeyItem::RecoveryPending));
  ASSERT_TRUE(marker_exists());

  log().clear();
  auto remove = s->key_remover();
  // The result has two layers: the outer one says whether the pool task ran to its end, the inner
  // one whether the remover succeeded.
  auto removed = await(qor_async::run_blocking(std::move(remove)));
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_TRUE(removed->has_value());
  EXPECT_TRUE(fake->items.empty());
  EXPECT_FALSE(marker_exists());
  // The remover's choice is its own: nothing noted, nothing logged.
  EXPECT_EQ(logged("key store chosen on a blocking thread"), 0u);
  // The state still keeps its store object even though the items behind it are deleted; the
  // remover doesn't touch the state's choice.
  EXPECT_EQ(s->kept_key_store(), kept);
}

TEST_F(KeyStateTest, TheRemoverAgainstAKeyringThatRefusesAccessDeletesNothingAndClearsTheMarker) {
  auto s = make_keyed(fake);
  ASSERT_TRUE(await(qor_state::online::load_device(s)));
  ASSERT_TRUE(marker_exists());
  const auto before = fake->items;
  // The text decides the outcome. This failure and the one in the next test are both
  // `unavailable`, but kDenied counts as a finished removal that clears the marker, while other
  // text is returned as an error and the marker stays.
  fake->failure = ks::KeyStoreError::unavailable(std::string(sys::texts::kDenied));

  auto removed = s->key_remover()();
  EXPECT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(fake->items, before);
  EXPECT_FALSE(marker_exists());
}

TEST_F(KeyStateTest, TheRemoverReportsOtherFailures) {
  auto s = make_keyed(fake);
  ASSERT_TRUE(await(qor_state::online::load_device(s)));
  fake->failure = ks::KeyStoreError::unavailable("the keyring crashed");
  auto removed = s->key_remover()();
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().text(), "the keyring crashed");
  EXPECT_TRUE(marker_exists());
}

// family_device() gives a device only for a readable version 1 object whose `device` is a device
// key's text. Everything else in the table gives nullopt rather than an error or an exception.
TEST_F(KeyStateTest, TheFamilyFileNamesTheExpectedDeviceOrNothing) {
  auto id = qor_crypto::device::DeviceRootSecret::from_bytes(std::array<std::uint8_t, 32>{3})
                .device_keys()
                ->device_id();
  const std::string text = qor_crypto::ids::PublicKey::from_device_id(id).text();
  fs::create_directories(dir.path() / "f");
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    bool names_device;
  };
  // Most bad cases differ from "good" in one respect, so each shows one check: "another version"
  // has the same valid device and fails on `v` alone.
  const std::vector<Case> cases{
      {"missing", "", false},
      {"good", json{{"v", 1}, {"device", text}}.dump(), true},
      {"not json", "{\"v\":1,\"device\":", false},
      {"another version", json{{"v", 2}, {"device", text}}.dump(), false},
      {"not an object", "[1]", false},
      {"no device", json{{"v", 1}}.dump(), false},
      {"device not text", json{{"v", 1}, {"device", 7}}.dump(), false},
      {"device not a key", json{{"v", 1}, {"device", "d" + std::string(52, '1')}}.dump(), false},
      {"device of a family", json{{"v", 1}, {"device", "fmzxw6ytboi4dqnrrgq3tonjzga"}}.dump(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name is also its file name, so no case can read a file written by another, and
    // "missing" really finds none.
    auto path = dir.path() / "f" / (std::string(c.name) + ".json");
    if (!c.content.empty()) qor_testkit::write_file(path, c.content);
    auto found = family_device(path);
    EXPECT_EQ(found.has_value(), c.names_device);
    if (found) {
      EXPECT_EQ(*found, id);
    }
  }
  // A folder in the file's place cannot be read.
  fs::create_directories(dir.path() / "f" / "folder.json");
  EXPECT_EQ(family_device(dir.path() / "f" / "folder.json"), std::nullopt);

  // The inputs take family.json of the remembered folder.
  auto s = make_keyed();
  // Without a remembered folder there is no family file to look in, and so no path.
  EXPECT_EQ(s->key_inputs().family_file, std::nullopt);
  s->remember_folder(open_library());
  auto inputs = s->key_inputs();
  EXPECT_EQ(inputs.family_file, qor_library::qordir::QorPaths(photos).family_json);
  EXPECT_EQ(inputs.keys_folder, keys);
  EXPECT_EQ(inputs.run_id, s->run_id());
  EXPECT_EQ(inputs.now_ms, clock->wall_ms());
  // Collecting the inputs leaves this empty. It is choose() that reads the family file and fills
  // the field in on the same object, so the test can ignore what choose() returns.
  EXPECT_EQ(inputs.expected_device, std::nullopt);
  auto doc = qor_library::qordir::read_json<json>(*inputs.family_file);
  // Two layers again: the read must have succeeded, and it must have found a document.
  ASSERT_TRUE(doc && *doc);
  (**doc)["device"] = text;
  qor_testkit::write_file(*inputs.family_file, (**doc).dump());
  (void)inputs.choose();
  EXPECT_EQ(inputs.expected_device, id);
}

}  // namespace
}  // namespace qor_state::testing
