/*
 * Checks how device keys and the pending recovery secret are made, read back, refused and deleted
 * on top of a KeyStore. Tests that care about the stored bytes use a file store in a temporary
 * folder and edit or measure the files between calls. Tests that care about odd answers pass in a
 * small fake store, since the functions under test take the store as an argument. Results come in
 * two layers: an error means that the store or the item is bad, while a success holding nothing
 * means that no item is there.
 */
#include <gtest/gtest.h>

#include "fake_system_store.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/keystore/device_keys.hpp"
#include "qor/keystore/file_store.hpp"
#include "qor/keystore/item.hpp"
#include "temp_dir.hpp"

namespace ks = qor_keystore;
using keystore_test::FakeSystemStore;
using keystore_test::read_file;
using keystore_test::TempDir;
using keystore_test::write_file;
using ks::KeyItem;
namespace fs = std::filesystem;

namespace {

// Equal arguments give equal secrets and so equal family IDs, which lets a test name "the same" or
// "another" family by the fill byte alone. The result is dereferenced without a check, so the
// length must be one that from_bytes accepts.
qor_crypto::recovery::RecoverySecret secret_of(std::uint8_t fill, std::size_t length = 16) {
  std::vector<std::uint8_t> bytes(length, fill);
  return *qor_crypto::recovery::RecoverySecret::from_bytes(bytes);
}

class DeviceKeysTest : public ::testing::Test {
 protected:
  // The order of these members matters: keys is built from tmp and store from keys. They are
  // destroyed in reverse, so the store is gone before the folder under it.
  TempDir tmp;
  fs::path keys = tmp.path() / "keys";
  ks::linux::FileKeyStore store{keys};
  qor_clock::ManualClock clock;
};

TEST_F(DeviceKeysTest, FirstLoadMakesTheKeyAndLaterLoadsFindIt) {
  auto first = ks::load_or_create_device_keys(store, clock);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->created_now);
  EXPECT_EQ(first->created_ms, qor_clock::ManualClock::kDefaultWallMs);
  // Pins the size of the stored item. A change to its form breaks this number and also the byte
  // offset used in the next test.
  EXPECT_EQ(read_file(keys / "device.key").size(), 83u);

  // Without this step a creation time taken afresh on the second load would equal the first one,
  // and the last check could not tell the two apart.
  clock.advance(std::chrono::hours(5));
  auto second = ks::load_or_create_device_keys(store, clock);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->created_now);
  EXPECT_EQ(second->keys->device_id(), first->keys->device_id());
  EXPECT_EQ(second->created_ms, first->created_ms);
}

// The file keeps its length and its form, so the refusal has to come from comparing the stored ID
// with the secret. Kind Lost must be an error and not a reason to make a new key, because a new
// key would silently give the device another identity.
TEST_F(DeviceKeysTest, AStoredDeviceIdWithOneBitFlippedIsRefused) {
  ASSERT_TRUE(ks::load_or_create_device_keys(store, clock).has_value());
  std::string bytes = read_file(keys / "device.key");
  bytes[41] ^= 0x01;  // inside the DeviceId (key 3)
  write_file(keys / "device.key", bytes);
  auto loaded = ks::load_or_create_device_keys(store, clock);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), ks::DeviceKeyError::Kind::Lost);
  EXPECT_EQ(loaded.error().message(),
            "the device key is lost: the stored device ID does not belong to the stored secret");
  EXPECT_EQ(read_file(keys / "device.key"), bytes);  // no new key was made

  // Here the form itself is broken. The check reads text(), which is the bare reason, while
  // message() puts the kind of failure in front of it.
  write_file(keys / "device.key", "junk");
  EXPECT_EQ(ks::load_device(store).error().text(), "the stored item is not valid");
}

// Answers every create with "already there" and then holds nothing.
class AlwaysThereStore final : public ks::KeyStore {
 public:
  // A success with nothing in it, which is how a store says that it has no such item. It is not an
  // error.
  ks::KeyStoreResult<std::optional<qor_crypto::SecretBytes>> load(KeyItem) override {
    return std::nullopt;
  }
  // True means that the item was there before and that nothing was written; false means that this
  // call made it.
  ks::KeyStoreResult<bool> create(KeyItem, std::span<const std::uint8_t>) override { return true; }
  ks::KeyStoreResult<void> store(KeyItem, std::span<const std::uint8_t>) override { return {}; }
  ks::KeyStoreResult<void> delete_item(KeyItem) override { return {}; }
  ks::KeyStoreResult<void> set_aside(KeyItem, std::uint64_t) override { return {}; }
  ks::KeyStoreResult<void> clean_up() override { return {}; }
};

// The first look finds nothing, yet create says that a key is already there. The fresh key was
// therefore not stored and must not be handed out, and load still has no other to offer. The call
// has to end in Mismatch instead of returning a key that the store does not hold.
TEST_F(DeviceKeysTest, AStoreThatClaimsAKeyItCannotShowIsAMismatch) {
  AlwaysThereStore odd;
  auto loaded = ks::load_or_create_device_keys(odd, clock);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), ks::DeviceKeyError::Kind::Mismatch);
  EXPECT_EQ(loaded.error().message(), "the key store gave back something else than was stored");
}

// A store that cannot answer and a key that cannot be decrypted are told apart: the first gives
// kind Store, as the key may still be there, and the second reads as a lost key. In both, the
// store's own words follow the prefix.
TEST_F(DeviceKeysTest, StoreErrorsKeepTheirOwnText) {
  FakeSystemStore failing;
  failing.lock();
  auto loaded = ks::load_or_create_device_keys(failing, clock);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), ks::DeviceKeyError::Kind::Store);
  EXPECT_EQ(loaded.error().message(),
            "the key store did not answer: the system key store is locked");
  failing.unlock();
  // The planted failure is tied to one item. The store is unlocked first so that the answer comes
  // from this failure and not from the lock.
  failing.load_failures.emplace(KeyItem::DeviceRoot, ks::KeyStoreError::undecryptable("bad seal"));
  EXPECT_EQ(ks::load_device(failing).error().message(), "the device key is lost: bad seal");
}

// A secret of another family is an error and not an empty success, so a caller cannot mistake it
// for "nothing is pending" and write over it.
TEST_F(DeviceKeysTest, PendingRecoveryIsOnlyGivenToItsFamily) {
  auto secret = secret_of(7);
  ASSERT_TRUE(ks::store_recovery_pending(store, secret).has_value());
  EXPECT_EQ(read_file(keys / "recovery-pending.key").size(), 39u);
  auto mine = ks::load_recovery_pending(store, secret.family_id());
  // The outer check is for the error and the inner one for the item, hence the two stars on the
  // next line.
  ASSERT_TRUE(mine.has_value() && mine->has_value());
  EXPECT_TRUE(**mine == secret);

  auto other = ks::load_recovery_pending(store, secret_of(8).family_id());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind(), ks::RecoveryPendingError::Kind::Unusable);
  EXPECT_EQ(other.error().text(), "the stored recovery key belongs to another family");

  // A secret of 24 bytes is no recovery secret.
  std::vector<std::uint8_t> item = {0xA3, 0x01, 0x01, 0x02, 0x58, 24};
  item.insert(item.end(), 24, 0x11);
  item.insert(item.end(), {0x03, 0x50});
  item.insert(item.end(), 16, 0x22);
  // Goes to the store directly, since store_recovery_pending takes a RecoverySecret and could not
  // be given these bytes. The length byte 24 agrees with the 24 bytes after it, so the secret's
  // size is what is wrong. The expected text is the one for a bad item, not the one for another
  // family.
  ASSERT_TRUE(store.store(KeyItem::RecoveryPending, item).has_value());
  EXPECT_EQ(ks::load_recovery_pending(store, secret.family_id()).error().text(),
            "the stored item is not valid");

  ASSERT_TRUE(ks::delete_recovery_pending(store).has_value());
  EXPECT_FALSE(ks::load_recovery_pending(store, secret.family_id()).value().has_value());
}

// Gives back other bytes than were stored.
class ForgetfulStore final : public ks::KeyStore {
 public:
  // Set by store and cleared by delete_item, so after a call it shows whether the doubtful write
  // was taken back.
  bool held = false;
  ks::KeyStoreResult<std::optional<qor_crypto::SecretBytes>> load(KeyItem) override {
    if (!held) return std::nullopt;
    std::vector<std::uint8_t> other{1, 2, 3};
    return std::optional(qor_crypto::SecretBytes::copy_of(other));
  }
  ks::KeyStoreResult<bool> create(KeyItem, std::span<const std::uint8_t>) override { return false; }
  ks::KeyStoreResult<void> store(KeyItem, std::span<const std::uint8_t>) override {
    held = true;
    return {};
  }
  ks::KeyStoreResult<void> delete_item(KeyItem) override {
    held = false;
    return {};
  }
  ks::KeyStoreResult<void> set_aside(KeyItem, std::uint64_t) override { return {}; }
  ks::KeyStoreResult<void> clean_up() override { return {}; }
};

// Both functions read back what they wrote, see the bytes 1, 2, 3 instead of the secret, and fail
// with the same message. They differ in what they leave behind: the plain one deletes the item,
// the other keeps it because the secret may be there after all.
TEST_F(DeviceKeysTest, DoubtfulRecoveryWritesAreDeletedOrKept) {
  for (bool keep : {false, true}) {
    // A new store for each round, so that held does not carry over.
    ForgetfulStore forgetful;
    auto r = keep ? ks::store_recovery_pending_keep_on_doubt(forgetful, secret_of(1))
                  : ks::store_recovery_pending(forgetful, secret_of(1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(
        r.error().message(),
        "the key store did not answer: the key store gave back something else than was stored");
    EXPECT_EQ(forgetful.held, keep);
  }
}

// The store's own set_aside succeeds without saying whether there was anything to move. The
// checked function adds that answer: false for no item, true for one that was moved. The number 5
// ends up in the new file name.
TEST_F(DeviceKeysTest, SettingAsideAnExistingRecoveryItem) {
  auto none = ks::set_aside_existing_recovery_pending_checked(store, 5);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  ASSERT_TRUE(ks::store_recovery_pending(store, secret_of(3)).has_value());
  auto aside = ks::set_aside_existing_recovery_pending_checked(store, 5);
  ASSERT_TRUE(aside.has_value());
  EXPECT_TRUE(*aside);
  EXPECT_TRUE(fs::exists(keys / "recovery-pending.key.lost-5"));

  FakeSystemStore locked;
  locked.lock();
  auto failed = ks::set_aside_existing_recovery_pending_checked(locked, 5);
  ASSERT_FALSE(failed.has_value());
  // The flag must stay false when a locked store is the reason for the failure.
  EXPECT_FALSE(failed.error().in_set_aside);
}

// Fails to delete the device root item only.
class StubbornStore final : public ks::KeyStore {
 public:
  // The steps in the order in which they were asked for, the failing one included, because
  // delete_item notes the name before it fails.
  std::vector<std::string> calls;
  ks::KeyStoreResult<std::optional<qor_crypto::SecretBytes>> load(KeyItem) override {
    return std::nullopt;
  }
  ks::KeyStoreResult<bool> create(KeyItem, std::span<const std::uint8_t>) override { return false; }
  ks::KeyStoreResult<void> store(KeyItem, std::span<const std::uint8_t>) override { return {}; }
  ks::KeyStoreResult<void> delete_item(KeyItem item) override {
    calls.emplace_back(ks::item_name(item));
    if (item == KeyItem::DeviceRoot)
      return std::unexpected(ks::KeyStoreError::unavailable("stuck"));
    return {};
  }
  ks::KeyStoreResult<void> set_aside(KeyItem, std::uint64_t) override { return {}; }
  ks::KeyStoreResult<void> clean_up() override {
    calls.emplace_back("clean_up");
    return {};
  }
};

// The device root fails in the middle, yet clean_up still runs and "stuck" is returned at the end.
// Stopping at the first error would leave out the last entry of the list. The order is checked
// too: the recovery item goes before the device root.
TEST_F(DeviceKeysTest, DeleteAllItemsRunsEveryStep) {
  StubbornStore stubborn;
  auto r = ks::delete_all_items(stubborn);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "stuck");
  EXPECT_EQ(stubborn.calls,
            (std::vector<std::string>{"recovery-pending-v1", "device-root-v1", "clean_up"}));
}

// The refusal is found from the error's wording, also when a step's prefix stands before it or a
// system error after it. Rewording these messages in the store therefore changes the result here;
// a text that matches none of them gives Other.
TEST(RefusalOf, NamesTheFolderRefusals) {
  using R = ks::KeyFolderRefusal;
  const std::vector<std::pair<std::string, R>> cases = {
      {"the keys folder belongs to another user", R::OtherUser},
      {"writing the key file: this file system does not keep a new file private (its mode is not "
       "0600)",
       R::NotPrivate},
      {"naming the key file (this file system has no hard links, so a key file cannot be made "
       "safely on it): "
       "Operation not permitted",
       R::NotPrivate},
      {"the system key store is locked", R::Other},
  };
  for (const auto& [text, refusal] : cases) EXPECT_EQ(ks::refusal_of(text), refusal) << text;
  EXPECT_EQ(ks::refusal_name(R::NotPrivate), "not_private");
}

}  // namespace
