/*
 * Keeps key items in the desktop's Secret Service through ss::Client. The KeyItem methods turn an
 * item into its account name and go through load_named, write_named and delete_named, which share
 * one lock and translate client failures into KeyStoreError. The lock covers a single named call,
 * not a sequence: create and set_aside take it anew for each step.
 */
#include <fmt/format.h>

#include "qor/keystore/secret_service.hpp"
#include "qor/secret_service/client.hpp"

namespace qor_keystore {

namespace ss = qor_secret_service;

bool this_app_may_use_the_secret_service() { return ss::answers_on_session_bus(); }

// A null result means the service did not answer on the session bus. choose_key_store then uses
// the key file, or a waiting store if a marker exists.
system::SharedSystemKeyStore system_key_store() {
  if (!this_app_may_use_the_secret_service()) return nullptr;
  return std::make_shared<secret_service::SecretServiceKeyStore>(
      fmt::format("{}.device", kApplicationId));
}

namespace secret_service {

namespace {

// Every call that reads, writes or deletes an item runs under this one
// process-wide lock.
std::mutex SECRET_SERVICE_CALLS;

KeyStoreError fixed(std::string text) { return KeyStoreError::unavailable(std::move(text)); }

// The same sentences the other system stores give for the same situations,
// since callers classify failures by text.
KeyStoreError plain_error(const ss::Failure& f) {
  switch (f.kind) {
    case ss::Failure::Kind::NotAvailable: return fixed("the system key store is not available");
    case ss::Failure::Kind::Locked: return fixed("the system key store is locked");
    case ss::Failure::Kind::Denied:
      return fixed("the system key store refuses this program access to the key");
    case ss::Failure::Kind::Other: break;
  }
  return fixed(fmt::format("the Secret Service answered with an error: {}", f.detail));
}

// The label is only passed along on a write; find and remove go by the account alone.
std::string label_of(std::string_view account) {
  return fmt::format("Quorrel device key ({})", account);
}

}  // namespace

SecretServiceKeyStore::SecretServiceKeyStore(std::string schema)
    : client_(std::make_unique<ss::Client>(std::move(schema))) {}

// Defined here because destroying client_ needs ss::Client as a complete type.
SecretServiceKeyStore::~SecretServiceKeyStore() = default;

// Three results: an error, success with nothing when no such item exists, or the bytes. std::mutex
// is not recursive, so a caller must not hold SECRET_SERVICE_CALLS.
KeyStoreResult<std::optional<qor_crypto::SecretBytes>> SecretServiceKeyStore::load_named(
    std::string_view account) {
  std::lock_guard lock(SECRET_SERVICE_CALLS);
  std::optional<qor_crypto::SecretBytes> bytes;
  auto found = client_->find(account, [&](std::span<const std::uint8_t> secret) {
    bytes = qor_crypto::SecretBytes::copy_of(secret);
  });
  if (!found) return std::unexpected(plain_error(found.error()));
  if (!*found) return std::nullopt;
  return bytes;
}

KeyStoreResult<void> SecretServiceKeyStore::write_named(std::string_view account,
                                                        std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(SECRET_SERVICE_CALLS);
  if (auto written = client_->write(account, label_of(account), bytes); !written) {
    return std::unexpected(plain_error(written.error()));
  }
  return {};
}

KeyStoreResult<void> SecretServiceKeyStore::delete_named(std::string_view account) {
  std::lock_guard lock(SECRET_SERVICE_CALLS);
  auto ignore = [](std::span<const std::uint8_t>) {};
  auto found = client_->find(account, ignore);
  if (!found) return std::unexpected(plain_error(found.error()));
  // Deleting an item that is not there succeeds, so a delete can be repeated.
  if (!*found) return {};
  (void)client_->remove(account);
  // The answer of remove() is ignored; what counts is whether the item can still be found. A
  // remove that reported an error but did its work is a success.
  auto still = client_->find(account, ignore);
  if (!still) return std::unexpected(plain_error(still.error()));
  if (*still) return std::unexpected(fixed("the Secret Service did not delete the item"));
  return {};
}

KeyStoreResult<std::optional<qor_crypto::SecretBytes>> SecretServiceKeyStore::load(KeyItem item) {
  return load_named(item_name(item));
}

KeyStoreResult<void> SecretServiceKeyStore::store(KeyItem item,
                                                  std::span<const std::uint8_t> bytes) {
  return write_named(item_name(item), bytes);
}

// Gives true when an item was already there, in which case nothing is written, and false when this
// call wrote it. move_item depends on that meaning.
KeyStoreResult<bool> SecretServiceKeyStore::create(KeyItem item,
                                                   std::span<const std::uint8_t> bytes) {
  // Not exclusive against another process: the layered store's marker is
  // what keeps two starts apart.
  auto existing = load_named(item_name(item));
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return true;
  if (auto written = write_named(item_name(item), bytes); !written)
    return std::unexpected(written.error());
  return false;
}

KeyStoreResult<void> SecretServiceKeyStore::delete_item(KeyItem item) {
  return delete_named(item_name(item));
}

// Renames an item by copying its bytes unchanged to a free name and then deleting the original. No
// item is a success with nothing to do.
KeyStoreResult<void> SecretServiceKeyStore::set_aside(KeyItem item, std::uint64_t stamp) {
  auto bytes = load_named(item_name(item));
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return {};
  std::optional<std::string> free_name;
  // Up to 100 names are tried. With stamp 1700 the device root goes to device-root-v1.lost-1700,
  // then device-root-v1.lost-1700-1, and so on up to -99. A lookup that fails ends the search,
  // since the name might be taken.
  for (int n = 0; n <= 99 && !free_name; ++n) {
    std::string name = n == 0 ? fmt::format("{}.lost-{}", item_name(item), stamp)
                              : fmt::format("{}.lost-{}-{}", item_name(item), stamp, n);
    auto taken = load_named(name);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) free_name = std::move(name);
  }
  if (!free_name) return std::unexpected(fixed("every name for the lost key is taken"));
  if (auto written = write_named(*free_name, (*bytes)->span()); !written) return written;
  // The copy is read back before the item under its own name goes, so a
  // failure never loses the item.
  auto back = load_named(*free_name);
  if (!back) return std::unexpected(back.error());
  if (!*back || !qor_crypto::ct_equal((*back)->span(), (*bytes)->span())) {
    return std::unexpected(fixed("the Secret Service gave back something else than was stored"));
  }
  return delete_named(item_name(item));
}

// Does not take SECRET_SERVICE_CALLS, so it does not queue behind a read or write.
StoreState SecretServiceKeyStore::state() {
  switch (client_->state()) {
    case ss::State::NotAvailable:
      return StoreState::not_available("the system key store is not available");
    case ss::State::Locked: return StoreState::locked();
    case ss::State::Unlocked: return StoreState::unlocked();
  }
  return StoreState::not_available("the system key store is not available");
}

}  // namespace secret_service
}  // namespace qor_keystore
