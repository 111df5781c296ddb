/*
 * Gives the key store's items, kinds, states and errors their fixed texts. The switches have a
 * fallback after them for a value outside the enum.
 */
#include "qor/keystore/key_store.hpp"

#include "qor/files/error.hpp"

namespace qor_keystore {

// SecretServiceKeyStore uses this name as the account an item is stored under, so changing it
// would leave existing items unfound.
std::string_view item_name(KeyItem item) noexcept {
  return item == KeyItem::DeviceRoot ? "device-root-v1" : "recovery-pending-v1";
}

std::string_view key_file_name(KeyItem item) noexcept {
  return item == KeyItem::DeviceRoot ? "device.key" : "recovery-pending.key";
}

std::string_view KeyStoreError::code() const {
  return kind_ == Kind::Unavailable ? "key_store_unavailable" : "key_store_undecryptable";
}

bool KeyStoreError::is_disk_full() const noexcept {
  return cause_ && qor_files::error::is_disk_full(cause_);
}

// Puts a sentence for the kind in front of text_; code that classifies errors by their text reads
// text() instead.
std::string KeyStoreError::message() const {
  return (kind_ == Kind::Unavailable ? "the key store did not answer: "
                                     : "the stored key cannot be decrypted: ") +
         text_;
}

std::string_view store_kind_text(StoreKind kind) noexcept {
  switch (kind) {
    case StoreKind::File: return "file";
    case StoreKind::SecretService: return "secret_service";
    case StoreKind::Keychain: return "keychain";
  }
  return "file";
}

std::optional<StoreKind> parse_store_kind(std::string_view text) noexcept {
  // Compares with store_kind_text() itself, so both directions stay in step. A new kind must join
  // this list or its text will not parse.
  for (StoreKind k : {StoreKind::File, StoreKind::SecretService, StoreKind::Keychain}) {
    if (text == store_kind_text(k)) return k;
  }
  return std::nullopt;
}

std::string_view StoreState::name() const noexcept {
  switch (kind) {
    case Kind::NotAvailable: return "not available";
    case Kind::Locked: return "locked";
    case Kind::Unlocked: return "unlocked";
  }
  return "not available";
}

}  // namespace qor_keystore
