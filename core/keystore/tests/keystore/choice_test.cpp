/*
 * Runs choose_key_store, and the stores it returns, through the situations a program start can
 * meet, with a fake system store beside a file store and a marker in a temporary folder. A test
 * arranges the marker, the key files and the system items, calls choose, then loads, creates or
 * deletes keys through the returned store and checks what each place holds. Calling choose again
 * on the same folder stands for a later start, often with a new token. The keys folder and the
 * fake store carry state from one start to the next, so the table of cases resets both before each
 * row.
 */
#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

#include "fake_system_store.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/keystore/device_keys.hpp"
#include "qor/keystore/file_store.hpp"
#include "qor/keystore/item.hpp"
#include "qor/keystore/system/choice.hpp"
#include "qor/keystore/system/layered.hpp"
#include "temp_dir.hpp"

namespace ks = qor_keystore;
namespace sys = qor_keystore::system;
using keystore_test::FakeSystemStore;
using keystore_test::TempDir;
using keystore_test::write_file;
using ks::KeyItem;
using ks::StoreKind;
using sys::KeyProblem;
using sys::MoveOutcome;
using sys::WaitReason;
namespace fs = std::filesystem;

namespace {

// Names one start to choose_key_store. The marker records it when a key file is copied, and a
// later choice with another token finishes the move.
constexpr std::uint64_t kToken = 1111;
constexpr std::uint64_t kStamp = 1'780'000'000'000;

std::vector<std::uint8_t> vec(const qor_crypto::SecretBytes& b) {
  return {b.span().begin(), b.span().end()};
}

// A fresh device root item and its DeviceId.
std::pair<std::vector<std::uint8_t>, qor_crypto::ids::DeviceId> device_item(std::uint8_t fill) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(fill);
  auto secret = qor_crypto::device::DeviceRootSecret::from_bytes(raw);
  auto id = secret.device_keys()->device_id();
  return {vec(ks::item::encode_device_root(secret, id, kStamp)), id};
}

std::vector<std::uint8_t> recovery_item(std::uint8_t fill) {
  std::vector<std::uint8_t> raw(16, fill);
  auto secret = *qor_crypto::recovery::RecoverySecret::from_bytes(raw);
  return vec(ks::item::encode_recovery_pending(secret, secret.family_id()));
}

// Gives an item the form the system store holds, bound to an installation id. For a device root of
// 83 bytes the result has 21 more, 104.
std::vector<std::uint8_t> sealed(const sys::InstallId& id, const std::vector<std::uint8_t>& item) {
  return vec(sys::seal(id, item));
}

// Members initialise in declaration order, so tmp must come before keys, and keys before file and
// marker. They are public because the table rows reach them through a ChoiceTest reference.
class ChoiceTest : public ::testing::Test {
 public:
  TempDir tmp;
  fs::path keys = tmp.path() / "keys";
  std::shared_ptr<FakeSystemStore> system = std::make_shared<FakeSystemStore>();
  std::shared_ptr<ks::linux::FileKeyStore> file = ks::linux::FileKeyStore::shared(keys);
  std::shared_ptr<sys::FileMarker> marker = sys::FileMarker::shared(keys);
  qor_clock::ManualClock clock;

  // With with_system false the store passed is null, which stands for a program that has no system
  // store to use. An empty family means that no family names this computer's device.
  sys::KeyStoreChoice choose(std::uint64_t token = kToken,
                             std::optional<qor_crypto::ids::DeviceId> family = {},
                             bool with_system = true) {
    return sys::choose_key_store(with_system ? system : nullptr, file, marker, token, kStamp,
                                 family);
  }
  // The braces fill the marker in the order file, install, remove, kind. kept is the token of the
  // start that copied a key file, or empty when no copy is pending. A failing ASSERT here ends
  // just this helper, and the test goes on.
  void put_marker(std::optional<std::uint64_t> kept, bool remove,
                  StoreKind kind = StoreKind::SecretService, sys::InstallId id = {7}) {
    ASSERT_TRUE(marker->write({kept, id, remove, kind}).has_value());
  }
  std::optional<sys::MarkerData> marker_now() { return marker->read().value(); }
  void put_file(KeyItem item, const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(file->store(item, bytes).has_value());
  }
  bool file_has(KeyItem item) { return fs::exists(keys / ks::key_file_name(item)); }
  std::string wait_text(const sys::KeyStoreChoice& c) {
    auto* w = dynamic_cast<sys::Waiting*>(c.store.get());
    return w ? w->text() : "(not waiting)";
  }
};

// Cases 1 to 9: the system store is not asked, or is not unlocked.
TEST_F(ChoiceTest, EveryRowBeforeTheSystemStoreIsUnlocked) {
  auto device = device_item(1).first;
  // One row of the decision table. arrange runs after the row's reset, and store says which type
  // is expected or, for a waiting store, gives the exact error text.
  struct Row {
    const char* name;
    bool with_system;
    std::function<void(ChoiceTest&)> arrange;
    std::string store;  // "file", "guard" or the waiting text
    StoreKind kind;
    std::optional<WaitReason> waiting;
    std::optional<KeyProblem> problem;
  };
  auto bad_marker = [](ChoiceTest& t) {
    fs::create_directories(t.keys);
    write_file(t.keys / "system-store.in-use", "junk");
  };
  // Rows 6 to 9 turn on whether a key file exists and what the marker says. With no marker, a key
  // file is used as it is. With a marker that keeps the keys, the file is reached through a guard,
  // and with one that asks for removal the key is no longer offered, even though its file is
  // there. A locked store and no key file mean waiting, since the lock hides whether a key exists.
  const std::vector<Row> rows = {
      {"1 marker unreadable", true, bad_marker, "the key store marker cannot be read",
       StoreKind::SecretService, WaitReason::MarkerUnreadable, KeyProblem::Marker},
      {"1 marker unreadable, no system store", false, bad_marker,
       "the key store marker cannot be read", StoreKind::SecretService,
       WaitReason::MarkerUnreadable, KeyProblem::Marker},
      {"2 no system store, no marker", false, [](ChoiceTest&) {}, "file", StoreKind::File, {}, {}},
      {"3 no system store, marker",
       false,
       [](ChoiceTest& t) { t.put_marker(std::nullopt, false, StoreKind::Keychain); },
       "this program may not use the system key store that holds this computer's key",
       StoreKind::Keychain,
       WaitReason::NotAllowed,
       {}},
      {"4 not available, no marker",
       true,
       [](ChoiceTest& t) { t.system->go_away(); },
       "file",
       StoreKind::File,
       {},
       {}},
      {"5 not available, marker",
       true,
       [](ChoiceTest& t) {
         t.system->go_away();
         t.put_marker(std::nullopt, false);
       },
       "the system key store is not available",
       StoreKind::SecretService,
       WaitReason::NotAvailable,
       {}},
      {"6 locked, no marker, device key file",
       true,
       [&](ChoiceTest& t) {
         t.system->lock();
         t.put_file(KeyItem::DeviceRoot, device);
       },
       "file",
       StoreKind::File,
       {},
       {}},
      {"7 locked, no marker, no key file",
       true,
       [](ChoiceTest& t) { t.system->lock(); },
       "the system key store is locked",
       StoreKind::SecretService,
       WaitReason::Locked,
       {}},
      {"8 locked, marker remove=no, device key file",
       true,
       [&](ChoiceTest& t) {
         t.system->lock();
         t.put_marker(std::nullopt, false);
         t.put_file(KeyItem::DeviceRoot, device);
       },
       "guard",
       StoreKind::File,
       {},
       {}},
      {"9 locked, marker remove=yes, device key file",
       true,
       [&](ChoiceTest& t) {
         t.system->lock();
         t.put_marker(std::nullopt, true);
         t.put_file(KeyItem::DeviceRoot, device);
       },
       "the system key store is locked",
       StoreKind::SecretService,
       WaitReason::Locked,
       {}},
      {"9 locked, marker, no key file",
       true,
       [&](ChoiceTest& t) {
         t.system->lock();
         t.put_marker(std::nullopt, false);
       },
       "the system key store is locked",
       StoreKind::SecretService,
       WaitReason::Locked,
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Removing the folder drops the last row's marker and key files, and a new fake undoes its
    // lock or go_away.
    fs::remove_all(keys);
    system = std::make_shared<FakeSystemStore>();
    row.arrange(*this);
    auto items_before = system->items;
    auto c = choose(kToken, {}, row.with_system);
    if (row.store == "file") {
      EXPECT_EQ(c.store.get(), file.get());
    } else if (row.store == "guard") {
      EXPECT_NE(dynamic_cast<sys::FileGuard*>(c.store.get()), nullptr);
    } else {
      EXPECT_EQ(wait_text(c), row.store);
      auto load = c.store->load(KeyItem::DeviceRoot);
      ASSERT_FALSE(load.has_value());
      EXPECT_EQ(load.error().text(), row.store);
    }
    EXPECT_EQ(c.kind, row.kind);
    EXPECT_EQ(c.waiting, row.waiting);
    EXPECT_EQ(c.problem, row.problem);
    EXPECT_TRUE(c.moves.empty());
    EXPECT_FALSE(c.earlier_key_set_aside);
    EXPECT_EQ(system->items, items_before);
  }
}

TEST_F(ChoiceTest, DeletingThroughTheGuardMarksTheKeysForRemoval) {
  system->lock();
  // The marker takes the default id {7}, and the system items below are sealed with the same id.
  // That makes them this installation's, to be deleted, and the check on earlier_key_set_aside
  // shows that they were not just renamed.
  put_marker(std::nullopt, false);
  put_file(KeyItem::DeviceRoot, device_item(1).first);
  auto c = choose();
  ASSERT_TRUE(c.store->delete_item(KeyItem::DeviceRoot).has_value());
  EXPECT_FALSE(file_has(KeyItem::DeviceRoot));
  // The guard can reach the file but not the locked store, so the rest of the deletion is noted in
  // the marker.
  EXPECT_TRUE(marker_now()->remove);

  // The next unlocked start removes this installation's items, then starts afresh.
  auto [device, id] = device_item(2);
  system->unlock();
  system->put(KeyItem::DeviceRoot, sealed({7}, device));
  system->put(KeyItem::RecoveryPending, sealed({7}, recovery_item(3)));
  put_file(KeyItem::RecoveryPending, recovery_item(3));
  auto next = choose();
  EXPECT_FALSE(system->has(KeyItem::DeviceRoot));
  EXPECT_FALSE(system->has(KeyItem::RecoveryPending));
  EXPECT_FALSE(file_has(KeyItem::RecoveryPending));
  EXPECT_FALSE(marker_now().has_value());
  EXPECT_FALSE(next.earlier_key_set_aside);
  EXPECT_EQ(next.kind, StoreKind::SecretService);
  EXPECT_NE(dynamic_cast<sys::Layered*>(next.store.get()), nullptr);
}

TEST_F(ChoiceTest, ANewComputerKeepsItsFirstKeyInTheSystemStore) {
  auto c = choose();
  ASSERT_NE(dynamic_cast<sys::Layered*>(c.store.get()), nullptr);
  EXPECT_EQ(c.moves, (std::vector<std::pair<KeyItem, MoveOutcome>>{
                         {KeyItem::DeviceRoot, {}}, {KeyItem::RecoveryPending, {}}}));
  auto made = ks::load_or_create_device_keys(*c.store, clock);
  // The message after << is evaluated only on failure, so error() is not called on a result that
  // holds a value.
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_TRUE(made->created_now);
  EXPECT_FALSE(file_has(KeyItem::DeviceRoot));
  auto m = marker_now();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->file, std::nullopt);
  EXPECT_EQ(m->kind, StoreKind::SecretService);
  EXPECT_EQ(m->install, dynamic_cast<sys::Layered&>(*c.store).install());
  ASSERT_TRUE(system->has(KeyItem::DeviceRoot));
  EXPECT_EQ(system->at(KeyItem::DeviceRoot).size(), 21u + 83u);

  // The next start finds the same key.
  auto again = choose(kToken + 1);
  auto loaded = ks::load_or_create_device_keys(*again.store, clock);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->created_now);
  EXPECT_EQ(loaded->keys->device_id(), made->keys->device_id());
}

TEST_F(ChoiceTest, AnEarlierInstallationsKeyIsSetAside) {
  auto [device, id] = device_item(4);
  // No marker exists and no family is given, so nothing ties the id {9, 9} to this computer. The
  // key is renamed rather than deleted, and the device gets a new one.
  system->put(KeyItem::DeviceRoot, sealed({9, 9}, device));
  auto c = choose();
  EXPECT_TRUE(c.earlier_key_set_aside);
  EXPECT_FALSE(system->has(KeyItem::DeviceRoot));
  EXPECT_TRUE(system->items.contains(fmt::format("device-root-v1.lost-{}", kStamp)));
  auto made = ks::load_or_create_device_keys(*c.store, clock);
  ASSERT_TRUE(made.has_value());
  EXPECT_NE(made->keys->device_id(), id);
}

TEST_F(ChoiceTest, AFamilyKeyFoundWithoutAMarkerIsTakenBack) {
  auto [device, id] = device_item(5);
  system->put(KeyItem::DeviceRoot, sealed({4, 4, 4}, device));
  // The family's device id matches the key in the item, and that is enough to adopt it: the marker
  // is written with the id the item was sealed with, {4, 4, 4}, in place of a new one.
  auto c = choose(kToken, id);
  EXPECT_FALSE(c.earlier_key_set_aside);
  auto m = marker_now();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->install, (sys::InstallId{4, 4, 4}));
  EXPECT_EQ(m->file, std::nullopt);
  auto loaded = ks::load_or_create_device_keys(*c.store, clock);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->created_now);
  EXPECT_EQ(loaded->keys->device_id(), id);

  // Another family's device: the key is an earlier installation's.
  fs::remove_all(keys);
  auto other = choose(kToken, device_item(6).second);
  EXPECT_TRUE(other.earlier_key_set_aside);
}

TEST_F(ChoiceTest, AKeyFileIsCopiedThenMoved) {
  auto [device, id] = device_item(7);
  put_file(KeyItem::DeviceRoot, device);
  // The move takes two starts. The first copies the key to the system store, keeps the file and
  // records its token, so both copies exist until a later start. The second, with another token,
  // removes the file and clears the record.
  auto first = choose(kToken);
  ASSERT_EQ(first.moves.size(), 2u);
  EXPECT_EQ(first.moves[0].second.kind, MoveOutcome::Kind::Copied);
  EXPECT_EQ(first.moves[1].second.kind, MoveOutcome::Kind::NotInFile);
  EXPECT_EQ(first.kind, StoreKind::SecretService);
  EXPECT_EQ(marker_now()->file, kToken);
  EXPECT_TRUE(file_has(KeyItem::DeviceRoot));
  auto during = ks::load_device(*first.store);
  ASSERT_TRUE(during.has_value() && during->has_value());
  EXPECT_EQ((*during)->keys->device_id(), id);

  auto second = choose(kToken + 1);
  EXPECT_EQ(second.moves[0].second.kind, MoveOutcome::Kind::Moved);
  EXPECT_FALSE(file_has(KeyItem::DeviceRoot));
  EXPECT_EQ(marker_now()->file, std::nullopt);
  auto after = ks::load_device(*second.store);
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_EQ((*after)->keys->device_id(), id);
}

TEST_F(ChoiceTest, AnUnusableKeyFileStaysAndKeepsTheFileKind) {
  // The comma operator makes the folder before the path is formed, so write_file finds it there.
  write_file((fs::create_directories(keys), keys / "device.key"), "not an item");
  auto c = choose();
  EXPECT_EQ(c.moves[0].second,
            (MoveOutcome{MoveOutcome::Kind::Stays, "the key file does not hold a usable item"}));
  EXPECT_EQ(c.kind, StoreKind::File);
}

TEST_F(ChoiceTest, TwoDifferentKeysAreNeverTouched) {
  auto mine = device_item(8).first;
  put_file(KeyItem::DeviceRoot, mine);
  ASSERT_TRUE(choose(kToken).moves[0].second.kind == MoveOutcome::Kind::Copied);
  auto install = marker_now()->install;
  auto other = device_item(9).first;
  // The other key is sealed with the marker's own id, so it counts as this installation's and
  // conflicts with the file, which still holds the first key.
  system->put(KeyItem::DeviceRoot, sealed(install, other));

  auto c = choose(kToken + 1);
  EXPECT_EQ(c.moves[0].second.kind, MoveOutcome::Kind::TwoKeys);
  EXPECT_EQ(c.problem, KeyProblem::Conflict);
  // All four calls run while the list is built, before the first check. The comparisons after the
  // loop then show that neither copy was changed by a refused call.
  for (auto r : {c.store->load(KeyItem::DeviceRoot).error(),
                 c.store->create(KeyItem::DeviceRoot, mine).error(),
                 c.store->store(KeyItem::DeviceRoot, mine).error(),
                 c.store->set_aside(KeyItem::DeviceRoot, 1).error()}) {
    EXPECT_EQ(r.text(), "two different keys are kept for this computer");
  }
  EXPECT_EQ(system->at(KeyItem::DeviceRoot), sealed(install, other));
  EXPECT_EQ(keystore_test::read_file(keys / "device.key"), std::string(mine.begin(), mine.end()));
}

TEST_F(ChoiceTest, AStoreThatRefusesAccessIsShown) {
  system->load_failures.emplace(KeyItem::DeviceRoot,
                                ks::KeyStoreError::unavailable(std::string(sys::texts::kDenied)));
  auto c = choose();
  EXPECT_EQ(wait_text(c), "the system key store refuses this program access to the key");
  // The store is a Waiting one, yet the waiting field stays empty: a refusal is reported through
  // problem and not as a reason to wait.
  EXPECT_EQ(c.waiting, std::nullopt);
  EXPECT_EQ(c.problem, KeyProblem::Denied);
}

TEST_F(ChoiceTest, ASecondStartDoesNotMakeASecondKey) {
  // c is chosen before the marker below is written, so it carries an identity of its own and has
  // to notice the other start's marker when it creates.
  auto c = choose();
  // Another start made a marker with its own identity but has no key yet.
  put_marker(std::nullopt, false, StoreKind::SecretService, {3});
  auto made = c.store->create(KeyItem::DeviceRoot, device_item(10).first);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().text(),
            "the system key store is not available yet: another start of the engine is making the "
            "key, ask again");
  EXPECT_EQ(sys::problem_of(made.error().message()), KeyProblem::NotAvailable);
  EXPECT_EQ(system->creates, 0);

  // Once it has written its key, this store adopts its identity and finds it.
  auto [device, id] = device_item(11);
  system->put(KeyItem::DeviceRoot, sealed({3}, device));
  auto loaded = ks::load_or_create_device_keys(*c.store, clock);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->keys->device_id(), id);
}

TEST_F(ChoiceTest, TwoStartsMakingAKeyAtOnceEndWithOne) {
  // Two starts chose before either made a marker: two installation identities.
  auto a = choose(1);
  auto b = choose(2);
  ASSERT_NE(dynamic_cast<sys::Layered&>(*a.store).install(),
            dynamic_cast<sys::Layered&>(*b.store).install());
  // Both results start as errors, so the checks can pass only if each thread has stored a success.
  // They are read after join, which makes the threads' writes visible here.
  std::expected<ks::LoadedDevice, ks::DeviceKeyError> ra =
      std::unexpected(ks::DeviceKeyError::mismatch());
  std::expected<ks::LoadedDevice, ks::DeviceKeyError> rb = ra;
  std::thread ta([&] { ra = ks::load_or_create_device_keys(*a.store, clock); });
  std::thread tb([&] { rb = ks::load_or_create_device_keys(*b.store, clock); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra.has_value()) << ra.error().message();
  ASSERT_TRUE(rb.has_value()) << rb.error().message();
  EXPECT_EQ(ra->keys->device_id(), rb->keys->device_id());
  // Exactly one start may report the key as new, and the other must load it. One item in the store
  // shows that the loser left no second key behind.
  EXPECT_NE(ra->created_now, rb->created_now);
  EXPECT_EQ(system->items.size(), 1u);
}

TEST_F(ChoiceTest, AMissingKeyIsReportedNotRemade) {
  auto c = choose();
  ASSERT_TRUE(ks::load_or_create_device_keys(*c.store, clock).has_value());
  // The same store made the key and its marker is still there, so the empty system store means a
  // loss. Creating another key here would give the computer a new device id without notice.
  system->items.clear();
  auto loaded = ks::load_or_create_device_keys(*c.store, clock);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), "this computer's key is missing from the system key store");
  EXPECT_EQ(sys::problem_of(loaded.error().message()), KeyProblem::Lost);
}

TEST_F(ChoiceTest, DeletingWhileTheSystemStoreIsOutOfReach) {
  auto c = choose();
  ASSERT_TRUE(ks::load_or_create_device_keys(*c.store, clock).has_value());
  system->lock();
  // Deletion succeeds although the item is still behind the lock: the marker carries the request
  // until a start can act on it.
  ASSERT_TRUE(c.store->delete_item(KeyItem::DeviceRoot).has_value());
  EXPECT_TRUE(dynamic_cast<sys::Layered&>(*c.store).remove_pending());
  EXPECT_TRUE(marker_now()->remove);

  // Answered: the item and the marker go.
  system->unlock();
  // This drops the removal note too, so fresh begins without a marker and makes a key of its own.
  // Deleting that key with the store unlocked removes the item and the marker at once, with
  // nothing left pending.
  fs::remove_all(keys);
  auto fresh = choose();
  ASSERT_TRUE(ks::load_or_create_device_keys(*fresh.store, clock).has_value());
  ASSERT_TRUE(fresh.store->delete_item(KeyItem::DeviceRoot).has_value());
  EXPECT_FALSE(system->has(KeyItem::DeviceRoot));
  EXPECT_FALSE(marker_now().has_value());
}

TEST_F(ChoiceTest, TheWaitingStoreMarksOnDelete) {
  system->go_away();
  put_marker(std::nullopt, false);
  auto c = choose();
  ASSERT_TRUE(c.store->delete_item(KeyItem::RecoveryPending).has_value());
  EXPECT_TRUE(marker_now()->remove);
}

TEST_F(ChoiceTest, RecoveryItemsGoThroughTheSystemStore) {
  auto c = choose();
  ASSERT_TRUE(ks::load_or_create_device_keys(*c.store, clock).has_value());
  std::vector<std::uint8_t> raw(16, 0x42);
  auto secret = *qor_crypto::recovery::RecoverySecret::from_bytes(raw);
  ASSERT_TRUE(ks::store_recovery_pending(*c.store, secret).has_value());
  EXPECT_FALSE(file_has(KeyItem::RecoveryPending));
  auto loaded = ks::load_recovery_pending(*c.store, secret.family_id());
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  auto aside = ks::set_aside_existing_recovery_pending_checked(*c.store, 77);
  ASSERT_TRUE(aside.has_value() && *aside);
  EXPECT_TRUE(system->items.contains("recovery-pending-v1.lost-77"));
}

// A keys folder another user owns says so to the page, whatever the marker
// inside it might say, and nothing is made in it.
TEST_F(ChoiceTest, AnotherUsersKeysFolderIsNamedAsSuch) {
  for (bool with_system : {false, true}) {
    SCOPED_TRACE(with_system ? "with a system store" : "without a system store");
    fs::remove_all(keys);
    fs::create_directories(keys);
    // Root can normally write to a folder it does not own, so a refusal here must come from
    // looking at the owner and not from a failed write. Without root the owner cannot be changed
    // and the test is skipped.
    if (::geteuid() != 0 || ::chown(keys.c_str(), 65534, 65534) != 0)
      GTEST_SKIP() << "needs root to chown";
    auto c = choose(kToken, {}, with_system);
    EXPECT_EQ(c.kind, StoreKind::File);
    // The choice itself reports no problem. The refusal appears when the store is used, and its
    // text is recognised by refusal_of and not by problem_of.
    EXPECT_EQ(c.problem, std::nullopt);
    auto made = ks::load_or_create_device_keys(*c.store, clock);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind(), ks::DeviceKeyError::Kind::Store);
    EXPECT_EQ(sys::problem_of(made.error().text()), std::nullopt) << made.error().text();
    EXPECT_EQ(ks::refusal_of(made.error().text()), ks::KeyFolderRefusal::OtherUser)
        << made.error().text();
    EXPECT_TRUE(fs::is_empty(keys));
    EXPECT_TRUE(system->items.empty());
    EXPECT_EQ(system->creates, 0);
    EXPECT_FALSE(ks::delete_all_items(*c.store).has_value());
  }
}

// Starting over while the system store refuses access: the key files this
// program can reach are removed, not left behind under a success.
TEST_F(ChoiceTest, DeletingWhileTheSystemStoreRefusesRemovesTheKeyFiles) {
  put_file(KeyItem::DeviceRoot, device_item(12).first);
  put_file(KeyItem::RecoveryPending, recovery_item(13));
  system->load_failures.emplace(KeyItem::DeviceRoot,
                                ks::KeyStoreError::unavailable(std::string(sys::texts::kDenied)));
  auto c = choose();
  ASSERT_EQ(c.problem, KeyProblem::Denied);
  auto deleted = ks::delete_all_items(*c.store);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_FALSE(file_has(KeyItem::DeviceRoot));
  EXPECT_FALSE(file_has(KeyItem::RecoveryPending));
  // With no marker there is nothing to note for the system store, so deleting both files completes
  // the request and no marker is made.
  EXPECT_FALSE(marker_now().has_value());

  // With a marker, the system store's copies are marked for removal as well.
  put_file(KeyItem::DeviceRoot, device_item(12).first);
  put_marker(std::nullopt, false);
  system->go_away();
  auto waiting = choose();
  ASSERT_EQ(waiting.waiting, WaitReason::NotAvailable);
  ASSERT_TRUE(ks::delete_all_items(*waiting.store).has_value());
  EXPECT_FALSE(file_has(KeyItem::DeviceRoot));
  EXPECT_TRUE(marker_now()->remove);
}

// A start that died after noting its first key in the marker and before
// writing it: the next start makes the key, unless a family already names
// this computer's key, which then is lost and must not be replaced quietly.
TEST_F(ChoiceTest, AKeyWriteCutShortIsMadeAgainOnlyWhenNothingNeedsIt) {
  for (bool family_named : {false, true}) {
    SCOPED_TRACE(family_named ? "a family names the device" : "no family yet");
    fs::remove_all(keys);
    system = std::make_shared<FakeSystemStore>();
    auto first = choose(kToken);
    const auto install = dynamic_cast<sys::Layered&>(*first.store).install();
    // What the interrupted first write left: its marker and nothing else.
    ASSERT_EQ(marker->create({std::nullopt, install, false, StoreKind::SecretService}).value(),
              std::nullopt);

    std::optional<qor_crypto::ids::DeviceId> family;
    // This id belongs to a key that neither store holds, which is what turns the missing item into
    // a loss.
    if (family_named) family = device_item(14).second;
    auto next = choose(kToken + 1, family);
    auto loaded = ks::load_or_create_device_keys(*next.store, clock);
    if (family_named) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(sys::problem_of(loaded.error().text()), KeyProblem::Lost);
      EXPECT_EQ(system->creates, 0);
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_TRUE(loaded->created_now);
    EXPECT_EQ(system->items.size(), 1u);
    auto m = marker_now();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->install, dynamic_cast<sys::Layered&>(*next.store).install());

    // And it is this computer's one key from then on.
    auto again =
        ks::load_or_create_device_keys(*choose(kToken + 2, loaded->keys->device_id()).store, clock);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_FALSE(again->created_now);
    EXPECT_EQ(again->keys->device_id(), loaded->keys->device_id());
  }
}

// Whatever else is kept for this computer keeps the marker in force: an
// item anywhere is never replaced by a new key.
TEST_F(ChoiceTest, AMarkerThatOwnsAnItemIsKept) {
  auto first = choose(kToken);
  const auto install = dynamic_cast<sys::Layered&>(*first.store).install();
  ASSERT_EQ(marker->create({std::nullopt, install, false, StoreKind::SecretService}).value(),
            std::nullopt);
  // The setup is that of the write cut short, with one recovery item sealed under the marker's id
  // added. That item alone changes the outcome from a new key to a lost one.
  system->put(KeyItem::RecoveryPending, sealed(install, recovery_item(15)));
  auto next = choose(kToken + 1);
  auto loaded = ks::load_or_create_device_keys(*next.store, clock);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(sys::problem_of(loaded.error().text()), KeyProblem::Lost);
  EXPECT_EQ(marker_now()->install, install);
  EXPECT_EQ(system->creates, 0);
}

// A text is found anywhere in the message, so a prefix such as "reading: " does not matter. When
// two texts match, their rank decides and not their place: the message that names the lock first
// and the two keys second still gives Conflict.
TEST(ProblemOf, SearchesTheTextsInOrder) {
  const std::vector<std::pair<std::string, std::optional<KeyProblem>>> cases = {
      {"the key store did not answer: two different keys are kept for this computer",
       KeyProblem::Conflict},
      {"this computer's key is missing from the system key store", KeyProblem::Lost},
      {"the system key store refuses this program access to the key", KeyProblem::Denied},
      {"the key store marker cannot be read", KeyProblem::Marker},
      {"reading: the system key store is locked", KeyProblem::Locked},
      {"this program may not use the system key store that holds this computer's key",
       KeyProblem::NotAllowed},
      {"the system key store is not available", KeyProblem::NotAvailable},
      {std::string(sys::texts::kNotYet), KeyProblem::NotAvailable},
      {"the system key store is locked; two different keys are kept for this computer",
       KeyProblem::Conflict},
      {"the key store did not answer: disk full", std::nullopt},
  };
  for (const auto& [text, problem] : cases) EXPECT_EQ(sys::problem_of(text), problem) << text;
}

TEST(Trace, OneLineWhenAsked) {
  TempDir tmp;
  auto system = std::make_shared<FakeSystemStore>();
  system->lock();
  ::setenv("QOR_TRACE_KEYSTORE", "1", 1);
  // The variable has to be set before the call and is removed afterwards, so that later tests in
  // this process do not trace. The elapsed time varies, so only the text before and after it is
  // compared.
  testing::internal::CaptureStderr();
  sys::choose_key_store(system, ks::linux::FileKeyStore::shared(tmp.path()),
                        sys::FileMarker::shared(tmp.path()), 1, 2, std::nullopt);
  std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv("QOR_TRACE_KEYSTORE");
  EXPECT_TRUE(
      err.starts_with("qor-crypto: trace choose_key_store: the system store is locked after "))
      << err;
  EXPECT_TRUE(err.ends_with(" ms\n")) << err;
}

}  // namespace
