#pragma once
// The one interface through which every secret this computer keeps between
// runs is read and written: two fixed items, stored as opaque bytes.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "qor/crypto/secret.hpp"

namespace qor_keystore {

// The two items a store keeps, in the order several steps walk them.
enum class KeyItem : std::uint8_t { DeviceRoot = 0, RecoveryPending = 1 };
inline constexpr std::array<KeyItem, 2> kKeyItems{KeyItem::DeviceRoot, KeyItem::RecoveryPending};

// "device-root-v1" / "recovery-pending-v1": the name in a system store.
std::string_view item_name(KeyItem item) noexcept;
// "device.key" / "recovery-pending.key": the name in the keys folder.
std::string_view key_file_name(KeyItem item) noexcept;

// A key store failure. Callers classify it by the fixed sentences its text
// contains, so the texts are part of the interface.
class KeyStoreError {
 public:
  enum class Kind : std::uint8_t {
    Unavailable,    // the store did not answer or refused
    Undecryptable,  // the store holds the item but cannot open it
  };

  static KeyStoreError unavailable(std::string text) {
    return {Kind::Unavailable, std::move(text)};
  }
  // A failed system call; `cause` is its error, which the text names too.
  static KeyStoreError unavailable(std::string text, std::error_code cause) {
    KeyStoreError e{Kind::Unavailable, std::move(text)};
    e.cause_ = cause;
    return e;
  }
  static KeyStoreError undecryptable(std::string text) {
    return {Kind::Undecryptable, std::move(text)};
  }

  Kind kind() const noexcept { return kind_; }
  // The text without the prefix of its kind.
  const std::string& text() const noexcept { return text_; }
  std::string_view code() const;
  std::string message() const;

  // The system's error when a system call failed; empty otherwise.
  std::error_code cause() const noexcept { return cause_; }
  // Whether the disk (or this user's quota) is full, as opposed to any other
  // failure.
  bool is_disk_full() const noexcept;

  // The cause is part of what the text says.
  friend bool operator==(const KeyStoreError& a, const KeyStoreError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  KeyStoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::error_code cause_;
};

// The kind of a key store, as the use marker writes it.
enum class StoreKind : std::uint8_t { File = 0, SecretService = 1, Keychain = 2 };
// "file", "secret_service", "keychain".
std::string_view store_kind_text(StoreKind kind) noexcept;
std::optional<StoreKind> parse_store_kind(std::string_view text) noexcept;

// The state of a system key store when it was asked.
struct StoreState {
  enum class Kind : std::uint8_t { NotAvailable, Locked, Unlocked };
  Kind kind = Kind::NotAvailable;
  std::string text;  // why it is not available; empty otherwise

  static StoreState not_available(std::string why) { return {Kind::NotAvailable, std::move(why)}; }
  static StoreState locked() { return {Kind::Locked, {}}; }
  static StoreState unlocked() { return {Kind::Unlocked, {}}; }
  // "not available", "locked", "unlocked".
  std::string_view name() const noexcept;
};

template <class T>
using KeyStoreResult = std::expected<T, KeyStoreError>;

class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // The item's bytes, nothing when the store holds no such item.
  virtual KeyStoreResult<std::optional<qor_crypto::SecretBytes>> load(KeyItem item) = 0;
  // Stores the bytes only if no such item is there. True: an item was
  // already there and stays as it was; false: the bytes were written now.
  virtual KeyStoreResult<bool> create(KeyItem item, std::span<const std::uint8_t> bytes) = 0;
  // Stores the bytes, replacing any item of that name.
  virtual KeyStoreResult<void> store(KeyItem item, std::span<const std::uint8_t> bytes) = 0;
  // Removes the item; an absent item is success.
  virtual KeyStoreResult<void> delete_item(KeyItem item) = 0;
  // Moves the item, if any, to a name made from its own and the stamp, so
  // that it survives but is no longer found; an absent item is success.
  virtual KeyStoreResult<void> set_aside(KeyItem item, std::uint64_t stamp) = 0;
  // Removes leftovers of interrupted writes; nothing else.
  virtual KeyStoreResult<void> clean_up() = 0;
};

using SharedKeyStore = std::shared_ptr<KeyStore>;

}  // namespace qor_keystore
