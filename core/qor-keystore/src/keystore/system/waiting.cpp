/*
 * Refuses to load, create, store or set aside keys in Waiting, with the stored text as the reason,
 * yet still carries out deletion and clean-up through the use marker. FileGuard deletes from its
 * file store and then records the removal in its marker. Marker changes here run under the
 * marker's exclusive lock.
 */
#include "qor/crypto/keystore/system/layered.hpp"

namespace qor_crypto::keystore::system {

// Callers hold the exclusive lock across this read and write. An unreadable marker is cleared; an
// absent one, or one already marked, is left as it is.
KeyStoreResult<void> mark_for_removal(UseMarker& marker) {
  auto read = marker.read();
  if (!read) return marker.clear();
  if (!*read || (*read)->remove) return {};
  MarkerData data = **read;
  data.remove = true;
  return marker.write(data);
}

KeyStoreResult<std::optional<SecretBytes>> Waiting::load(KeyItem) {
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

KeyStoreResult<void> Waiting::delete_item(KeyItem) {
  auto lock = marker_->exclusive();
  return mark_for_removal(*marker_);
}

KeyStoreResult<void> Waiting::clean_up() {
  auto lock = marker_->exclusive();
  return marker_->clean_up();
}

KeyStoreResult<void> FileGuard::delete_item(KeyItem item) {
  auto lock = marker_->exclusive();
  // A failed file deletion returns before the marker is touched.
  if (auto deleted = file_->delete_item(item); !deleted) return deleted;
  return mark_for_removal(*marker_);
}

KeyStoreResult<void> clean_up_file_and_marker(KeyStore& file, UseMarker& marker) {
  // Both clean-ups run even if the first fails; the file's error is reported ahead of the
  // marker's.
  auto file_result = file.clean_up();
  auto lock = marker.exclusive();
  auto marker_result = marker.clean_up();
  if (!file_result) return file_result;
  return marker_result;
}

KeyStoreResult<void> FileGuard::clean_up() { return clean_up_file_and_marker(*file_, *marker_); }

}  // namespace qor_crypto::keystore::system
