#pragma once
// Loading this computer's device keys (making them on first use), keeping a
// new family's recovery secret until its words are saved, and deleting
// everything when the family is started over. Every call blocks on the
// store; none keeps state between calls.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qor/clock/clock.hpp"
#include "qor/crypto/device.hpp"
#include "qor/crypto/ids.hpp"
#include "qor/crypto/random.hpp"
#include "qor/crypto/recovery.hpp"
#include "qor/keystore/key_store.hpp"

namespace qor_keystore {

struct LoadedDevice {
  qor_crypto::device::SharedDeviceKeys keys;
  std::uint64_t created_ms = 0;  // as stored in the item
  bool created_now = false;      // this call made the key
};

class DeviceKeyError {
 public:
  enum class Kind : std::uint8_t { Store, Lost, Mismatch, Random };

  static DeviceKeyError store(std::string text) {
    return {Kind::Store, std::move(text), std::nullopt};
  }
  static DeviceKeyError lost(std::string text) {
    return {Kind::Lost, std::move(text), std::nullopt};
  }
  static DeviceKeyError mismatch() { return {Kind::Mismatch, {}, std::nullopt}; }
  static DeviceKeyError random(qor_crypto::random::RandomError e) { return {Kind::Random, {}, e}; }

  Kind kind() const noexcept { return kind_; }
  // The carried text (Store and Lost).
  const std::string& text() const noexcept { return text_; }
  std::string_view code() const;
  std::string message() const;

 private:
  DeviceKeyError(Kind k, std::string t, std::optional<qor_crypto::random::RandomError> r)
      : kind_(k), text_(std::move(t)), random_(r) {}
  Kind kind_;
  std::string text_;
  std::optional<qor_crypto::random::RandomError> random_;
};

// Has no text of its own: the engine decides what to show.
class RecoveryPendingError {
 public:
  enum class Kind : std::uint8_t { Store, Unusable };
  static RecoveryPendingError store(std::string text) { return {Kind::Store, std::move(text)}; }
  static RecoveryPendingError unusable(std::string text) {
    return {Kind::Unusable, std::move(text)};
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  std::string_view code() const {
    return kind_ == Kind::Store ? "recovery_store" : "recovery_unusable";
  }
  std::string message() const { return text_; }

 private:
  RecoveryPendingError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

// The stored device root item as a device, or `Lost` when it is not one.
std::expected<LoadedDevice, DeviceKeyError> device_from_item(std::span<const std::uint8_t> bytes);

// The stored device, nothing when the store holds no device root item.
std::expected<std::optional<LoadedDevice>, DeviceKeyError> load_device(KeyStore& store);

// The device, made and stored if the store holds none. Never makes a second
// key: when another start made one first, that one is used.
std::expected<LoadedDevice, DeviceKeyError> load_or_create_device_keys(
    KeyStore& store, const qor_clock::Clock& clock);

// The pending recovery secret of that family, nothing when none is stored.
std::expected<std::optional<qor_crypto::recovery::RecoverySecret>, RecoveryPendingError>
load_recovery_pending(KeyStore& store, const qor_crypto::ids::FamilyId& family);

// Stores the secret and reads it back; on doubt the item is deleted.
KeyStoreResult<void> store_recovery_pending(KeyStore& store,
                                            const qor_crypto::recovery::RecoverySecret& secret);
// The same, leaving the item in the store on doubt.
KeyStoreResult<void> store_recovery_pending_keep_on_doubt(
    KeyStore& store, const qor_crypto::recovery::RecoverySecret& secret);
KeyStoreResult<void> store_recovery_pending_inner(
    KeyStore& store, const qor_crypto::recovery::RecoverySecret& secret, bool delete_on_doubt);

struct SetAsideFailure {
  KeyStoreError error;
  bool in_set_aside = false;  // false: reading the existing item failed
};
// Sets an existing pending recovery item aside before a new one is stored.
// True when one was set aside.
std::expected<bool, SetAsideFailure> set_aside_existing_recovery_pending_checked(
    KeyStore& store, std::uint64_t stamp);

KeyStoreResult<void> delete_recovery_pending(KeyStore& store);
// Deletes both items and cleans up, all three always; the first failure.
KeyStoreResult<void> delete_all_items(KeyStore& store);

enum class KeyFolderRefusal : std::uint8_t { OtherUser, NotPrivate, Other };
// "other_user", "not_private", "other".
std::string_view refusal_name(KeyFolderRefusal refusal) noexcept;
// Which refusal of the keys folder an error text stands for.
KeyFolderRefusal refusal_of(std::string_view text) noexcept;

}  // namespace qor_keystore
