#include "qor/keystore/system/layered.hpp"

namespace qor_keystore::system {

KeyStoreResult<void> mark_for_removal(UseMarker& marker) {
  auto read = marker.read();
  if (!read) return marker.clear();
  if (!*read || (*read)->remove) return {};
  MarkerData data = **read;
  data.remove = true;
  return marker.write(data);
}

KeyStoreResult<std::optional<qor_crypto::SecretBytes>> Waiting::load(KeyItem) {
  return std::unexpected(KeyStoreError::unavailable(text_));
}

KeyStoreResult<bool> Waiting::create(KeyItem, std::span<const std::uint8_t>) {
  return std::unexpected(KeyStoreError::unavailable(text_));
}

KeyStoreResult<void> Waiting::store(KeyItem, std::span<const std::uint8_t>) {
  return std::unexpected(KeyStoreError::unavailable(text_));
}

KeyStoreResult<void> Waiting::set_aside(KeyItem, std::uint64_t) {
  return std::unexpected(KeyStoreError::unavailable(text_));
}

KeyStoreResult<void> delete_from_file_and_mark(KeyStore& file, UseMarker& marker, KeyItem item) {
  auto lock = marker.exclusive();
  if (auto deleted = file.delete_item(item); !deleted) return deleted;
  return mark_for_removal(marker);
}

// The store waits for the system store, yet the key file may hold the item
// (a key made before the system store was used, or a copy not yet moved):
// a deletion that left it would leave the secret behind under a success.
KeyStoreResult<void> Waiting::delete_item(KeyItem item) {
  return delete_from_file_and_mark(*file_, *marker_, item);
}

KeyStoreResult<void> Waiting::clean_up() {
  auto lock = marker_->exclusive();
  return marker_->clean_up();
}

KeyStoreResult<void> FileGuard::delete_item(KeyItem item) {
  return delete_from_file_and_mark(*file_, *marker_, item);
}

KeyStoreResult<void> clean_up_file_and_marker(KeyStore& file, UseMarker& marker) {
  auto file_result = file.clean_up();
  auto lock = marker.exclusive();
  auto marker_result = marker.clean_up();
  if (!file_result) return file_result;
  return marker_result;
}

KeyStoreResult<void> FileGuard::clean_up() { return clean_up_file_and_marker(*file_, *marker_); }

}  // namespace qor_keystore::system
