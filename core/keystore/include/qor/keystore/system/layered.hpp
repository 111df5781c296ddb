#pragma once
// The stores the choice hands out: `Layered` while the system store is
// unlocked, `Waiting` and `FileGuard` while it cannot be used.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "qor/keystore/key_store.hpp"
#include "qor/keystore/system/marker.hpp"
#include "qor/keystore/system/system_store.hpp"

namespace qor_keystore::system {

// Reads and writes the system store, sealing every item with the
// installation identity, falls back to the key file, and never makes a key
// that another start is making.
class Layered final : public KeyStore {
 public:
  Layered(std::vector<KeyItem> two_keys, SharedSystemKeyStore system, SharedKeyStore file,
          SharedUseMarker marker, InstallId install);

  KeyStoreResult<std::optional<qor_crypto::SecretBytes>> load(KeyItem item) override;
  KeyStoreResult<bool> create(KeyItem item, std::span<const std::uint8_t> bytes) override;
  KeyStoreResult<void> store(KeyItem item, std::span<const std::uint8_t> bytes) override;
  KeyStoreResult<void> delete_item(KeyItem item) override;
  KeyStoreResult<void> set_aside(KeyItem item, std::uint64_t stamp) override;
  KeyStoreResult<void> clean_up() override;

  InstallId install() const;
  void adopt(const InstallId& install);
  bool remove_pending() const noexcept { return remove_pending_.load(); }
  const std::vector<KeyItem>& two_keys() const noexcept { return two_keys_; }

 private:
  struct Ensured {
    bool made_now = false;
    MarkerData data;
  };
  KeyStoreResult<std::optional<qor_crypto::SecretBytes>> look(KeyItem item, bool loading);
  KeyStoreResult<std::optional<qor_crypto::SecretBytes>> look_locked_tail(KeyItem item);
  std::optional<qor_crypto::SecretBytes> file_usable(KeyItem item);
  KeyStoreResult<Ensured> ensure_marker();
  bool on_two_keys(KeyItem item) const;

  std::vector<KeyItem> two_keys_;
  SharedSystemKeyStore system_;
  SharedKeyStore file_;
  SharedUseMarker marker_;
  mutable std::mutex install_mu_;
  InstallId install_;
  std::atomic<bool> remove_pending_{false};
};

// Every read and write fails with its text; a delete removes the item from
// the key file and marks the keys for removal from the system store once it
// can be reached again.
class Waiting final : public KeyStore {
 public:
  Waiting(std::string text, SharedKeyStore file, SharedUseMarker marker)
      : text_(std::move(text)), file_(std::move(file)), marker_(std::move(marker)) {}
  const std::string& text() const noexcept { return text_; }

  KeyStoreResult<std::optional<qor_crypto::SecretBytes>> load(KeyItem item) override;
  KeyStoreResult<bool> create(KeyItem item, std::span<const std::uint8_t> bytes) override;
  KeyStoreResult<void> store(KeyItem item, std::span<const std::uint8_t> bytes) override;
  KeyStoreResult<void> delete_item(KeyItem item) override;
  KeyStoreResult<void> set_aside(KeyItem item, std::uint64_t stamp) override;
  KeyStoreResult<void> clean_up() override;

 private:
  std::string text_;
  SharedKeyStore file_;
  SharedUseMarker marker_;
};

// The key file while the system store is locked, for an installation whose
// marker says its keys live in the system store: a delete also marks them
// for removal there.
class FileGuard final : public KeyStore {
 public:
  FileGuard(SharedKeyStore file, SharedUseMarker marker)
      : file_(std::move(file)), marker_(std::move(marker)) {}

  KeyStoreResult<std::optional<qor_crypto::SecretBytes>> load(KeyItem item) override {
    return file_->load(item);
  }
  KeyStoreResult<bool> create(KeyItem item, std::span<const std::uint8_t> bytes) override {
    return file_->create(item, bytes);
  }
  KeyStoreResult<void> store(KeyItem item, std::span<const std::uint8_t> bytes) override {
    return file_->store(item, bytes);
  }
  KeyStoreResult<void> delete_item(KeyItem item) override;
  KeyStoreResult<void> set_aside(KeyItem item, std::uint64_t stamp) override {
    return file_->set_aside(item, stamp);
  }
  KeyStoreResult<void> clean_up() override;

 private:
  SharedKeyStore file_;
  SharedUseMarker marker_;
};

// With PROGRAM_LOCK held: marks the marker "remove=yes"; a marker that
// cannot be read is removed.
KeyStoreResult<void> mark_for_removal(UseMarker& marker);

// Under PROGRAM_LOCK: deletes the item from the key file, then marks the
// marker for removal; a failed file deletion is the result.
KeyStoreResult<void> delete_from_file_and_mark(KeyStore& file, UseMarker& marker, KeyItem item);

// Cleans up the key file's leftovers, then the marker's under PROGRAM_LOCK;
// both run whatever the other gives, and the file's failure is reported first.
KeyStoreResult<void> clean_up_file_and_marker(KeyStore& file, UseMarker& marker);

}  // namespace qor_keystore::system
