/*
 * Tests SecretServiceKeyStore with GoogleTest, first on its own and then below the store that
 * choose_key_store picks. Device keys are made through load_or_create_device_keys, and a later
 * start is imitated by calling choose_key_store again over the same system store, file and marker.
 * A matching device id shows that the key was found again and not remade. The remaining cases lock
 * the keyring or run without the service, and expect the key file to serve in its place.
 */
#include <libsecret/secret.h>

#include <filesystem>
#include <vector>

#include "bus_mode.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/keystore/device_keys.hpp"
#include "qor/keystore/file_store.hpp"
#include "qor/keystore/secret_service.hpp"
#include "qor/keystore/system/choice.hpp"
#include "qor/keystore/system/layered.hpp"
#include "qor/keystore/system/marker.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace ks = qor_keystore;
namespace sys = qor_keystore::system;
using ks::KeyItem;
using ks::secret_service::SecretServiceKeyStore;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> bytes_of(const qor_crypto::SecretBytes& b) {
  return {b.span().begin(), b.span().end()};
}

// A failed load also records a test failure, so a nullopt without one means the item is absent.
std::optional<std::vector<std::uint8_t>> loaded(SecretServiceKeyStore& s,
                                                std::string_view account) {
  auto r = s.load_named(account);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r || !*r) return std::nullopt;
  return bytes_of(**r);
}

class TempKeys {
 public:
  fs::path keys() const { return root_.path() / "keys"; }

 private:
  qor_testkit::TempDir root_{"qor-ss-keys"};
};

TEST(SecretServiceStore, StoresLoadsDeletesAndSetsAsideBothItems) {
  REQUIRE_BUS("keyring");
  SecretServiceKeyStore store("org.quorrel.test.store.device");
  EXPECT_EQ(store.kind(), ks::StoreKind::SecretService);
  EXPECT_EQ(store.state().kind, ks::StoreState::Kind::Unlocked);
  for (KeyItem item : ks::kKeyItems) {
    SCOPED_TRACE(std::string(ks::item_name(item)));
    std::string name(ks::item_name(item));
    std::vector<std::uint8_t> first{1, 2, 3}, second{4, 5};
    // Nothing is stored yet: load gives an empty success, and deleting or setting aside an absent
    // item is no error.
    EXPECT_FALSE(store.load(item).value().has_value());
    EXPECT_TRUE(store.delete_item(item).has_value());
    EXPECT_TRUE(store.set_aside(item, 5).has_value());

    // create returns whether the item was already there. The second call therefore gives true and
    // must leave the bytes 1, 2, 3 in place.
    EXPECT_FALSE(store.create(item, first).value());
    EXPECT_TRUE(store.create(item, second).value());
    EXPECT_EQ(loaded(store, name), first);
    ASSERT_TRUE(store.store(item, second).has_value());
    EXPECT_EQ(loaded(store, name), second);

    // The name for stamp 5 is taken beforehand, so set_aside has to move the item to .lost-5-1 and
    // leave the 7 under .lost-5 untouched.
    ASSERT_TRUE(store.write_named(name + ".lost-5", std::vector<std::uint8_t>{7}).has_value());
    ASSERT_TRUE(store.set_aside(item, 5).has_value());
    EXPECT_EQ(loaded(store, name), std::nullopt);
    EXPECT_EQ(loaded(store, name + ".lost-5"), std::vector<std::uint8_t>{7});
    EXPECT_EQ(loaded(store, name + ".lost-5-1"), second);

    ASSERT_TRUE(store.store(item, first).has_value());
    ASSERT_TRUE(store.delete_item(item).has_value());
    EXPECT_EQ(loaded(store, name), std::nullopt);
  }
}

TEST(SecretServiceStore, TheLayeredStoreKeepsTheDeviceKeyInTheKeyring) {
  REQUIRE_BUS("keyring");
  TempKeys tmp;
  qor_clock::ManualClock clock;
  auto system = ks::system_key_store();
  ASSERT_NE(system, nullptr);
  auto file = ks::linux::FileKeyStore::shared(tmp.keys());
  auto marker = sys::FileMarker::shared(tmp.keys());
  auto first = sys::choose_key_store(system, file, marker, 1, 2, std::nullopt);
  ASSERT_NE(dynamic_cast<sys::Layered*>(first.store.get()), nullptr);
  EXPECT_EQ(first.kind, ks::StoreKind::SecretService);
  auto made = ks::load_or_create_device_keys(*first.store, clock);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_TRUE(made->created_now);
  // The key has to be in the keyring alone, with no copy in the key file.
  EXPECT_FALSE(fs::exists(tmp.keys() / "device.key"));
  EXPECT_EQ(marker->read().value()->kind, ks::StoreKind::SecretService);

  auto second = sys::choose_key_store(system, file, marker, 3, 4, std::nullopt);
  auto again = ks::load_or_create_device_keys(*second.store, clock);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->created_now);
  EXPECT_EQ(again->keys->device_id(), made->keys->device_id());
  ASSERT_TRUE(ks::delete_all_items(*second.store).has_value());
  // The marker must go with the keys: with it still there, Layered would report the absent root
  // key as missing instead of letting a new one be made.
  EXPECT_FALSE(marker->read().value().has_value());
}

// A start that died after making its marker and before its first key
// reached the keyring: the next start makes the key there, once.
TEST(SecretServiceStore, AFirstKeyWriteCutShortIsMadeAtTheNextStart) {
  REQUIRE_BUS("keyring");
  TempKeys tmp;
  qor_clock::ManualClock clock;
  auto system = std::make_shared<SecretServiceKeyStore>("org.quorrel.test.cut.device");
  auto file = ks::linux::FileKeyStore::shared(tmp.keys());
  auto marker = sys::FileMarker::shared(tmp.keys());
  auto first = sys::choose_key_store(system, file, marker, 1, 2, std::nullopt);
  // The reference cast throws std::bad_cast if the choice is not Layered, so the test cannot go on
  // with a wrong install.
  const auto install = dynamic_cast<sys::Layered&>(*first.store).install();
  // Only the marker is written, under the install that the first store would have used; nullopt
  // confirms that this call made it.
  ASSERT_EQ(marker->create({std::nullopt, install, false, ks::StoreKind::SecretService}).value(),
            std::nullopt);

  auto next = sys::choose_key_store(system, file, marker, 3, 4, std::nullopt);
  auto made = ks::load_or_create_device_keys(*next.store, clock);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_TRUE(made->created_now);
  // Reading the account straight from the keyring store shows that the key went there and not just
  // to the file.
  EXPECT_TRUE(loaded(*system, "device-root-v1").has_value());
  // The new start takes over the recorded install rather than writing its own.
  EXPECT_EQ(marker->read().value()->install, install);

  auto later = sys::choose_key_store(system, file, marker, 5, 6, made->keys->device_id());
  auto again = ks::load_or_create_device_keys(*later.store, clock);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_FALSE(again->created_now);
  EXPECT_EQ(again->keys->device_id(), made->keys->device_id());
  ASSERT_TRUE(ks::delete_all_items(*later.store).has_value());
  EXPECT_EQ(loaded(*system, "device-root-v1"), std::nullopt);
}

// Returns void because the fatal ASSERT macros need that. A failed one ends only this helper, and
// the calling test goes on.
void lock_default_keyring() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  ASSERT_EQ(error, nullptr);
  // g_list_free releases the list cells but not their contents, so collection needs its own unref.
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
}

TEST(SecretServiceStore, ALockedKeyringIsReportedAndTheKeyFileServes) {
  REQUIRE_BUS("keyring");
  TempKeys tmp;
  qor_clock::ManualClock clock;
  auto file = ks::linux::FileKeyStore::shared(tmp.keys());
  auto in_file = ks::load_or_create_device_keys(*file, clock);
  ASSERT_TRUE(in_file.has_value());
  lock_default_keyring();
  auto system = std::make_shared<SecretServiceKeyStore>("org.quorrel.test.locked.device");
  EXPECT_EQ(system->state().kind, ks::StoreState::Kind::Locked);
  auto load = system->load(KeyItem::DeviceRoot);
  ASSERT_FALSE(load.has_value());
  // message() puts a prefix before text(), and problem_of works on the bare text, as it does in
  // Layered::delete_item.
  EXPECT_EQ(load.error().message(), "the key store did not answer: the system key store is locked");
  EXPECT_EQ(sys::problem_of(load.error().text()), sys::KeyProblem::Locked);

  auto choice =
      sys::choose_key_store(system, file, sys::FileMarker::shared(tmp.keys()), 1, 2, std::nullopt);
  // Comparing pointers shows that the file store itself is handed back, not a wrapper around it.
  EXPECT_EQ(choice.store.get(), file.get());
  auto loaded = ks::load_or_create_device_keys(*choice.store, clock);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->keys->device_id(), in_file->keys->device_id());
}

TEST(SecretServiceStore, WithoutAServiceTheKeyFileServes) {
  REQUIRE_BUS("none");
  EXPECT_FALSE(ks::this_app_may_use_the_secret_service());
  // No store is offered without the service, so one is built by hand to check what it reports.
  EXPECT_EQ(ks::system_key_store(), nullptr);
  auto system = std::make_shared<SecretServiceKeyStore>("org.quorrel.test.none.device");
  auto state = system->state();
  EXPECT_EQ(state.kind, ks::StoreState::Kind::NotAvailable);
  EXPECT_EQ(state.name(), "not available");
  auto load = system->load(KeyItem::DeviceRoot);
  ASSERT_FALSE(load.has_value());
  EXPECT_EQ(load.error().text(), "the system key store is not available");

  TempKeys tmp;
  qor_clock::ManualClock clock;
  auto file = ks::linux::FileKeyStore::shared(tmp.keys());
  auto marker = sys::FileMarker::shared(tmp.keys());
  // A store that is present but not available and no store at all must both lead to the file.
  for (const sys::SharedSystemKeyStore& present :
       {sys::SharedSystemKeyStore(system), sys::SharedSystemKeyStore()}) {
    auto choice = sys::choose_key_store(present, file, marker, 1, 2, std::nullopt);
    EXPECT_EQ(choice.store.get(), file.get());
    EXPECT_EQ(choice.kind, ks::StoreKind::File);
    auto device = ks::load_or_create_device_keys(*choice.store, clock);
    ASSERT_TRUE(device.has_value()) << device.error().message();
  }
  EXPECT_TRUE(fs::exists(tmp.keys() / "device.key"));
}

}  // namespace
