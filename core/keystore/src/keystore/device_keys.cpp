/*
 * Turns stored items into this computer's device keys and its pending recovery secret, through
 * whatever KeyStore the caller passes. What is read is decoded, and its identity is derived again
 * from the secret, so bytes that decode but name another device or family are refused. New items
 * are encoded, written, read back and compared before they count as kept. A store that did not
 * answer and an item found unusable are separate errors, and neither is taken for an absent item,
 * which alone lets a new device key be made.
 */
#include "qor/keystore/device_keys.hpp"

#include "qor/keystore/item.hpp"

namespace qor_keystore {

namespace {

constexpr std::string_view kNotValid = "the stored item is not valid";

// A key store failure as a device key failure: the store's own text without
// the prefix of its kind.
DeviceKeyError from_store(const KeyStoreError& e) {
  // Unavailable says nothing about the item itself, so it must not be reported as a lost key; the
  // other kinds are.
  return e.kind() == KeyStoreError::Kind::Unavailable ? DeviceKeyError::store(e.text())
                                                      : DeviceKeyError::lost(e.text());
}

}  // namespace

std::string_view DeviceKeyError::code() const {
  switch (kind_) {
    case Kind::Store: return "key_store_unavailable";
    case Kind::Lost: return "device_key_lost";
    case Kind::Mismatch: return "key_store_mismatch";
    // Here random_ is dereferenced, so an error of this kind must carry one.
    case Kind::Random: return random_->code();
  }
  return "device_key_error";
}

std::string DeviceKeyError::message() const {
  switch (kind_) {
    case Kind::Store: return "the key store did not answer: " + text_;
    case Kind::Lost: return "the device key is lost: " + text_;
    case Kind::Mismatch: return "the key store gave back something else than was stored";
    case Kind::Random: return random_->message();
  }
  return text_;
}

std::expected<LoadedDevice, DeviceKeyError> device_from_item(std::span<const std::uint8_t> bytes) {
  auto item = item::decode_device_root(bytes);
  if (!item) return std::unexpected(DeviceKeyError::lost(std::string(kNotValid)));
  auto keys = item->secret.device_keys();
  // An item whose secret and recorded ID disagree is refused as lost, not loaded under either
  // identity.
  if (keys->device_id() != item->device_id) {
    return std::unexpected(
        DeviceKeyError::lost("the stored device ID does not belong to the stored secret"));
  }
  // False marks a key that was already stored; load_or_create_device_keys gives true for one it
  // has just made.
  return LoadedDevice{std::move(keys), item->created_ms, false};
}

std::expected<std::optional<LoadedDevice>, DeviceKeyError> load_device(KeyStore& store) {
  auto loaded = store.load(KeyItem::DeviceRoot);
  if (!loaded) return std::unexpected(from_store(loaded.error()));
  // An absent item is a success without a device, which tells the caller that a key may be made.
  if (!*loaded) return std::nullopt;
  auto device = device_from_item((*loaded)->span());
  if (!device) return std::unexpected(device.error());
  return std::optional<LoadedDevice>(std::move(*device));
}

std::expected<LoadedDevice, DeviceKeyError> load_or_create_device_keys(
    KeyStore& store, const qor_clock::Clock& clock) {
  (void)store.clean_up();
  auto existing = load_device(store);
  // Any failure ends here, before a key is generated: a store that is out of reach or an item that
  // is damaged must not lead to a second identity.
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);

  auto generated = qor_crypto::device::DeviceRootSecret::generate();
  if (!generated) return std::unexpected(DeviceKeyError::random(generated.error()));
  std::optional<qor_crypto::device::DeviceRootSecret> secret(std::move(*generated));
  auto keys = secret->device_keys();
  // One reading of the clock goes into both the item and the result, so later loads report the
  // same creation time as this call.
  std::uint64_t now = clock.wall_ms();
  qor_crypto::SecretBytes encoded = item::encode_device_root(*secret, keys->device_id(), now);
  secret.reset();  // the item holds the only copy from here on

  // A failure to write or read back is the store not answering, whatever
  // its kind: nothing stored was found unusable.
  auto created = store.create(KeyItem::DeviceRoot, encoded.span());
  if (!created) return std::unexpected(DeviceKeyError::store(created.error().text()));
  // True means an item was already there and ours was not written. The stored key wins and the one
  // generated above is dropped, so that two starts at once end with the same device.
  if (*created) {
    // Another start made its key between the look and the create.
    auto winner = load_device(store);
    if (!winner) return std::unexpected(winner.error());
    if (!*winner) return std::unexpected(DeviceKeyError::mismatch());
    return std::move(**winner);
  }
  auto back = store.load(KeyItem::DeviceRoot);
  if (!back) return std::unexpected(DeviceKeyError::store(back.error().text()));
  if (!*back) return std::unexpected(DeviceKeyError::mismatch());
  // The new keys are handed out only after the store has returned exactly the bytes written;
  // otherwise the next start could find a different device or none.
  if (qor_crypto::ct_equal((*back)->span(), encoded.span()))
    return LoadedDevice{std::move(keys), now, true};
  // Different bytes that still form a valid item are taken as the device, since that is what later
  // starts will load. Bytes that do not decode are deleted, so the next start does not meet them
  // as a lost key, and this call fails whatever the delete gives.
  auto other = device_from_item((*back)->span());
  if (other) return std::move(*other);
  (void)store.delete_item(KeyItem::DeviceRoot);
  return std::unexpected(DeviceKeyError::mismatch());
}

std::expected<std::optional<qor_crypto::recovery::RecoverySecret>, RecoveryPendingError>
load_recovery_pending(KeyStore& store, const qor_crypto::ids::FamilyId& family) {
  auto loaded = store.load(KeyItem::RecoveryPending);
  if (!loaded) {
    const auto& e = loaded.error();
    return std::unexpected(e.kind() == KeyStoreError::Kind::Unavailable
                               ? RecoveryPendingError::store(e.text())
                               : RecoveryPendingError::unusable(e.text()));
  }
  if (!*loaded) return std::nullopt;
  auto item = item::decode_recovery_pending((*loaded)->span());
  if (!item) return std::unexpected(RecoveryPendingError::unusable(std::string(kNotValid)));
  auto derived = item->secret.family_id();
  // The first comparison finds an item that contradicts itself, the second a sound item kept for a
  // family other than the one asked for.
  if (derived != item->family_id || derived != family) {
    return std::unexpected(
        RecoveryPendingError::unusable("the stored recovery key belongs to another family"));
  }
  return std::optional<qor_crypto::recovery::RecoverySecret>(std::move(item->secret));
}

// Replaces any pending secret, then proves the write by reading it back. `delete_on_doubt` matters
// only after the store has accepted the write: a failed write returns at once and deletes nothing.
KeyStoreResult<void> store_recovery_pending_inner(
    KeyStore& store, const qor_crypto::recovery::RecoverySecret& secret, bool delete_on_doubt) {
  qor_crypto::SecretBytes encoded = item::encode_recovery_pending(secret, secret.family_id());
  if (auto stored = store.store(KeyItem::RecoveryPending, encoded.span()); !stored) return stored;
  auto back = store.load(KeyItem::RecoveryPending);
  if (back && *back && qor_crypto::ct_equal((*back)->span(), encoded.span())) return {};
  // Doubt covers a failed read, an absent item and different bytes. The call fails in each case;
  // the flag decides only whether the item stays behind.
  if (delete_on_doubt) (void)store.delete_item(KeyItem::RecoveryPending);
  if (!back) return std::unexpected(back.error());
  return std::unexpected(
      KeyStoreError::unavailable("the key store gave back something else than was stored"));
}

KeyStoreResult<void> store_recovery_pending(KeyStore& store,
                                            const qor_crypto::recovery::RecoverySecret& secret) {
  return store_recovery_pending_inner(store, secret, true);
}

KeyStoreResult<void> store_recovery_pending_keep_on_doubt(
    KeyStore& store, const qor_crypto::recovery::RecoverySecret& secret) {
  return store_recovery_pending_inner(store, secret, false);
}

// Gives false when there was nothing to set aside and true when the item was moved. The flag in a
// failure tells whether the look got far enough for a move to be tried.
std::expected<bool, SetAsideFailure> set_aside_existing_recovery_pending_checked(
    KeyStore& store, std::uint64_t stamp) {
  auto loaded = store.load(KeyItem::RecoveryPending);
  // Only an unavailable store stops here. An item the store reports as unusable is still set
  // aside, so it does not block a new one.
  if (!loaded && loaded.error().kind() == KeyStoreError::Kind::Unavailable) {
    return std::unexpected(SetAsideFailure{loaded.error(), false});
  }
  if (loaded && !*loaded) return false;
  loaded = std::nullopt;  // wipes the item at once
  if (auto aside = store.set_aside(KeyItem::RecoveryPending, stamp); !aside) {
    return std::unexpected(SetAsideFailure{aside.error(), true});
  }
  return true;
}

KeyStoreResult<void> delete_recovery_pending(KeyStore& store) {
  return store.delete_item(KeyItem::RecoveryPending);
}

// All three steps run even if an earlier one fails, so one stubborn item does not keep the others.
// If both deletes fail, the recovery item's error is the one returned.
KeyStoreResult<void> delete_all_items(KeyStore& store) {
  auto recovery = store.delete_item(KeyItem::RecoveryPending);
  auto device = store.delete_item(KeyItem::DeviceRoot);
  auto cleaned = store.clean_up();
  if (!recovery) return recovery;
  if (!device) return device;
  return cleaned;
}

std::string_view refusal_name(KeyFolderRefusal refusal) noexcept {
  switch (refusal) {
    case KeyFolderRefusal::OtherUser: return "other_user";
    case KeyFolderRefusal::NotPrivate: return "not_private";
    case KeyFolderRefusal::Other: return "other";
  }
  return "other";
}

// Sorts by sentences inside the error text, so their wording is a contract: FileKeyStore::create
// writes the one about hard links, and rewording it there would turn NotPrivate into Other.
KeyFolderRefusal refusal_of(std::string_view text) noexcept {
  if (text.find("the keys folder belongs to another user") != std::string_view::npos) {
    return KeyFolderRefusal::OtherUser;
  }
  if (text.find("this file system does not keep a new file private") != std::string_view::npos ||
      text.find("this file system has no hard links") != std::string_view::npos) {
    return KeyFolderRefusal::NotPrivate;
  }
  return KeyFolderRefusal::Other;
}

}  // namespace qor_keystore
