/*
 * Keeps key items in a map under their item names and answers the system store interface from it,
 * while the test sets the state and the errors. Locking, going away and unlocking change the
 * reported state together with the error that item operations return, so the two agree. Loading,
 * creating, storing, deleting and setting aside take the mutex, then check that error before they
 * touch the map. Tests can also look into the map or fill it past those checks, which takes no
 * lock.
 */
#pragma once
// A system key store in memory that can be locked, missing, refusing or
// holding any bytes under any name.

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qor/keystore/system/choice.hpp"
#include "qor/keystore/system/system_store.hpp"

namespace keystore_test {

namespace ks = qor_keystore;

class FakeSystemStore final : public ks::system::SystemKeyStore {
 public:
  std::map<std::string, std::vector<std::uint8_t>> items;
  ks::StoreState current = ks::StoreState::unlocked();
  // When set, every item operation fails with it.
  std::optional<ks::KeyStoreError> failure;
  // When set, loads of that item fail with it.
  std::map<ks::KeyItem, ks::KeyStoreError> load_failures;
  int creates = 0;
  // Held by every item operation, so that threads may share the store.
  std::recursive_mutex mu;

  void lock() {
    current = ks::StoreState::locked();
    failure = ks::KeyStoreError::unavailable(std::string(ks::system::texts::kLocked));
  }
  void go_away() {
    current = ks::StoreState::not_available(std::string(ks::system::texts::kNotAvailable));
    failure = ks::KeyStoreError::unavailable(std::string(ks::system::texts::kNotAvailable));
  }
  void unlock() {
    current = ks::StoreState::unlocked();
    failure.reset();
  }
  bool has(ks::KeyItem item) const { return items.contains(std::string(ks::item_name(item))); }
  const std::vector<std::uint8_t>& at(ks::KeyItem item) const {
    return items.at(std::string(ks::item_name(item)));
  }
  void put(ks::KeyItem item, std::vector<std::uint8_t> bytes) {
    items[std::string(ks::item_name(item))] = std::move(bytes);
  }

  ks::StoreKind kind() const override { return ks::StoreKind::SecretService; }
  ks::StoreState state() override { return current; }

  ks::KeyStoreResult<std::optional<qor_crypto::SecretBytes>> load(ks::KeyItem item) override {
    std::lock_guard lock(mu);
    if (failure) return std::unexpected(*failure);
    // Comes second, so a failure of the whole store hides one set for a single item. An item that
    // is absent is no error: the load succeeds with an empty optional.
    if (auto f = load_failures.find(item); f != load_failures.end())
      return std::unexpected(f->second);
    auto it = items.find(std::string(ks::item_name(item)));
    if (it == items.end()) return std::nullopt;
    return std::optional(qor_crypto::SecretBytes::copy_of(it->second));
  }
  ks::KeyStoreResult<bool> create(ks::KeyItem item, std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu);
    if (failure) return std::unexpected(*failure);
    // Counts attempts that get past `failure`, including those that find the item already there.
    ++creates;
    // True means the item existed and its bytes stay as they were; false means this call wrote it.
    // `store`, by contrast, overwrites.
    if (has(item)) return true;
    put(item, {bytes.begin(), bytes.end()});
    return false;
  }
  ks::KeyStoreResult<void> store(ks::KeyItem item, std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu);
    if (failure) return std::unexpected(*failure);
    put(item, {bytes.begin(), bytes.end()});
    return {};
  }
  ks::KeyStoreResult<void> delete_item(ks::KeyItem item) override {
    std::lock_guard lock(mu);
    if (failure) return std::unexpected(*failure);
    items.erase(std::string(ks::item_name(item)));
    return {};
  }
  ks::KeyStoreResult<void> set_aside(ks::KeyItem item, std::uint64_t stamp) override {
    std::lock_guard lock(mu);
    if (failure) return std::unexpected(*failure);
    auto it = items.find(std::string(ks::item_name(item)));
    if (it == items.end()) return {};
    // With stamp 5 the bytes move to the item's name plus ".lost-5". Inserting into a std::map
    // leaves `it` valid, so it can still be read here and erased afterwards. A second call with
    // the same stamp replaces the bytes set aside first.
    items[fmt::format("{}.lost-{}", ks::item_name(item), stamp)] = it->second;
    items.erase(it);
    return {};
  }
  ks::KeyStoreResult<void> clean_up() override { return {}; }
};

}  // namespace keystore_test
