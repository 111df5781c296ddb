#pragma once
// The system key store on Linux: the items of the key store kept in the
// desktop's keyring through the freedesktop Secret Service. It is never used
// on its own: the layered store puts it in front of the key file.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qor/keystore/system/system_store.hpp"

namespace qor_secret_service {
class Client;
}

namespace qor_keystore {

// The application's identifier; the items' schema is named after it.
inline constexpr std::string_view kApplicationId = "org.quorrel.Quorrel";

// Whether this program may use the Secret Service: one answers on the
// session bus.
bool this_app_may_use_the_secret_service();

// The program's system key store: a Secret Service store when one answers,
// else none (the key file serves).
system::SharedSystemKeyStore system_key_store();

namespace secret_service {

class SecretServiceKeyStore final : public system::SystemKeyStore {
 public:
  // `schema`: "{application identifier}.device".
  explicit SecretServiceKeyStore(std::string schema);
  ~SecretServiceKeyStore() override;

  KeyStoreResult<std::optional<qor_crypto::SecretBytes>> load(KeyItem item) override;
  KeyStoreResult<bool> create(KeyItem item, std::span<const std::uint8_t> bytes) override;
  KeyStoreResult<void> store(KeyItem item, std::span<const std::uint8_t> bytes) override;
  KeyStoreResult<void> delete_item(KeyItem item) override;
  KeyStoreResult<void> set_aside(KeyItem item, std::uint64_t stamp) override;
  KeyStoreResult<void> clean_up() override { return {}; }

  StoreKind kind() const override { return StoreKind::SecretService; }
  StoreState state() override;

  // Items by their account name (an item name, or a set-aside name).
  KeyStoreResult<std::optional<qor_crypto::SecretBytes>> load_named(std::string_view account);
  KeyStoreResult<void> write_named(std::string_view account, std::span<const std::uint8_t> bytes);
  KeyStoreResult<void> delete_named(std::string_view account);

 private:
  std::unique_ptr<qor_secret_service::Client> client_;
};

}  // namespace secret_service
}  // namespace qor_keystore
