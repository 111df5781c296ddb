// The key store choice against the real keyring (gnome-keyring on a
// session bus of its own) and without any session bus, checked with the
// system's own tools.
#include "../key_fixture.hpp"
#include "bus_mode.hpp"
#include "qor/testkit/command.hpp"

namespace qor_api::state::testing {
namespace {

using ks::KeyItem;

// What the desktop's own tool finds of this program's device key.
std::string keyring_search() {
  auto r = qor_testkit::run_command("secret-tool search --all account device-root-v1");
  return r.out + r.err;
}

constexpr std::string_view kFound = "attribute.account = device-root-v1";

TEST_F(KeyStateTest, TheKeyringKeepsTheDeviceKeyAndTheRemoverTakesItOut) {
  REQUIRE_BUS("keyring");
  auto s = make_keyed();
  s->with_product_system_key_store();
  ASSERT_TRUE(s->uses_system_key_store());
  EXPECT_EQ(s->key_store_name(), "secret_service");

  auto loaded = await(real::load_device(s));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->device.created_now);
  EXPECT_EQ(s->key_choice_note(),
            (KeyChoiceNote{false, ks::StoreKind::SecretService, std::nullopt}));
  EXPECT_EQ(s->engine_info()["key_store"], "secret_service");
  EXPECT_EQ(s->kept_key_store(), loaded->store);
  EXPECT_FALSE(key_file_exists(KeyItem::DeviceRoot));
  EXPECT_TRUE(marker_exists());
  EXPECT_NE(keyring_search().find(kFound), std::string::npos) << keyring_search();

  // Another run of the engine finds the same device in the keyring.
  auto next = make_keyed();
  next->with_product_system_key_store();
  auto again = await(real::load_device(next));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->device.created_now);
  EXPECT_EQ(again->device.keys->device_id(), loaded->device.keys->device_id());

  auto removed = await(qor_async::run_blocking(s->key_remover()));
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->has_value()) << removed->error().message();
  EXPECT_EQ(keyring_search().find(kFound), std::string::npos) << keyring_search();
  EXPECT_FALSE(marker_exists());
}

TEST_F(KeyStateTest, WithoutASessionBusTheKeyFileServes) {
  REQUIRE_BUS("none");
  auto s = make_keyed();
  s->with_product_system_key_store();
  EXPECT_FALSE(s->uses_system_key_store());
  EXPECT_EQ(s->key_store_name(), "file");

  auto loaded = await(real::load_device(s));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(s->key_choice_note(), (KeyChoiceNote{false, ks::StoreKind::File, std::nullopt}));
  auto mode = qor_testkit::run_command(
      "stat -c %a '" + (keys / ks::key_file_name(KeyItem::DeviceRoot)).string() + "'");
  EXPECT_EQ(mode.out, "600\n");
  EXPECT_FALSE(marker_exists());
}

}  // namespace
}  // namespace qor_api::state::testing
