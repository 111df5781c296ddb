/*
 * Puts a system key store in front of a key file, with a marker recording which install the sealed
 * keys belong to. A load asks the system store first, then the file, and reads the marker only
 * when neither gave a key, to tell a key that was never made from one that has gone. Writes go
 * sealed to the system store after the marker is in place. The install id is shared state that can
 * change during a call, because an install found in the marker is adopted.
 */
#include "qor/keystore/system/layered.hpp"

#include <algorithm>

#include "qor/keystore/system/choice.hpp"

namespace qor_keystore::system {

namespace {

KeyStoreError fixed(std::string_view text) { return KeyStoreError::unavailable(std::string(text)); }

using Loaded = KeyStoreResult<std::optional<qor_crypto::SecretBytes>>;

Loaded nothing() { return std::optional<qor_crypto::SecretBytes>(); }
Loaded found(qor_crypto::SecretBytes bytes) {
  return std::optional<qor_crypto::SecretBytes>(std::move(bytes));
}

}  // namespace

Layered::Layered(std::vector<KeyItem> two_keys, SharedSystemKeyStore system, SharedKeyStore file,
                 SharedUseMarker marker, InstallId install)
    : two_keys_(std::move(two_keys)),
      system_(std::move(system)),
      file_(std::move(file)),
      marker_(std::move(marker)),
      install_(install) {}

InstallId Layered::install() const {
  std::lock_guard lock(install_mu_);
  return install_;
}

void Layered::adopt(const InstallId& install) {
  std::lock_guard lock(install_mu_);
  install_ = install;
}

// load, create, store and set_aside refuse the items listed here, while delete_item does not ask,
// so such an item can still be deleted.
bool Layered::on_two_keys(KeyItem item) const {
  return std::find(two_keys_.begin(), two_keys_.end(), item) != two_keys_.end();
}

std::optional<qor_crypto::SecretBytes> Layered::file_usable(KeyItem item) {
  auto loaded = file_->load(item);
  if (!loaded || !*loaded || !usable(item, (*loaded)->span())) return std::nullopt;
  return std::move(**loaded);
}

// Another process can make the marker between read and create; create then hands back that marker
// and made_now is false. Only a caller that got made_now clears the marker again when its own key
// write fails.
KeyStoreResult<Layered::Ensured> Layered::ensure_marker() {
  auto read = marker_->read();
  if (!read) return std::unexpected(read.error());
  if (*read) return Ensured{false, **read};
  MarkerData data{std::nullopt, install(), false, system_->kind()};
  auto made = marker_->create(data);
  if (!made) return std::unexpected(made.error());
  if (*made) return Ensured{false, **made};
  return Ensured{true, data};
}

// The tail of a load under PROGRAM_LOCK: another start may have made or
// moved the key since this store was built.
Loaded Layered::look_locked_tail(KeyItem item) {
  auto marker = marker_->read();
  if (!marker) return std::unexpected(marker.error());
  if (*marker) adopt((*marker)->install);
  auto read = sys_read(*system_, item, install());
  if (!read) return std::unexpected(read.error());
  if (read->kind == SysRead::Kind::Ours) return found(std::move(read->bytes));
  auto file = file_->load(item);
  if (!file) return std::unexpected(file.error());
  if (*file) return file;
  // Empty means never made: no marker and nothing in the system store. A marker, or a foreign
  // entry, turns the same absence into an error.
  if (!*marker && read->kind == SysRead::Kind::Missing) return nothing();
  return std::unexpected(fixed(texts::kKeyMissing));
}

// loading is false when create calls with the lock already held. Those paths return before
// marker_->exclusive(), since one thread may not lock the same mutex twice.
Loaded Layered::look(KeyItem item, bool loading) {
  if (on_two_keys(item)) return std::unexpected(fixed(texts::kTwoKeys));
  const InstallId own = install();
  auto read = sys_read(*system_, item, own);
  if (!read) {
    if (read.error().kind() == KeyStoreError::Kind::Unavailable)
      return std::unexpected(read.error());
    // The system store gave an error other than Unavailable, so a usable file copy may serve; an
    // absent or unusable one leaves the first error standing.
    if (auto file = file_usable(item)) return found(std::move(*file));
    return std::unexpected(read.error());
  }
  if (read->kind == SysRead::Kind::Ours) return found(std::move(read->bytes));
  auto file = file_->load(item);
  if (!file) return std::unexpected(file.error());
  if (*file) return file;
  const bool foreign = read->kind == SysRead::Kind::Foreign;

  auto marker = marker_->read();
  if (!marker) return std::unexpected(marker.error());

  if (*marker && (*marker)->install != own) {
    auto theirs = sys_read(*system_, item, (*marker)->install);
    if (!theirs) return std::unexpected(theirs.error());
    if (theirs->kind == SysRead::Kind::Ours) return found(std::move(theirs->bytes));
    if (!loading) {
      if (item == KeyItem::DeviceRoot) return std::unexpected(fixed(texts::kNotYet));
      return nothing();
    }
    auto lock = marker_->exclusive();
    auto again = marker_->read();
    if (!again) return std::unexpected(again.error());
    if (*again) {
      adopt((*again)->install);
      auto now = sys_read(*system_, item, (*again)->install);
      if (!now) return std::unexpected(now.error());
      if (now->kind == SysRead::Kind::Ours) return found(std::move(now->bytes));
      if (item == KeyItem::DeviceRoot) return std::unexpected(fixed(texts::kKeyMissing));
      return nothing();
    }
    if (item == KeyItem::RecoveryPending || !foreign) return nothing();
    return look_locked_tail(item);
  }

  // A missing RecoveryPending is ordinary even with a marker present, so it is reported as empty
  // rather than as a lost key.
  if (item == KeyItem::RecoveryPending) return nothing();
  if (!*marker && !foreign) return nothing();  // no key was ever made
  if (!loading) return std::unexpected(fixed(texts::kKeyMissing));
  auto lock = marker_->exclusive();
  return look_locked_tail(item);
}

Loaded Layered::load(KeyItem item) { return look(item, true); }

KeyStoreResult<bool> Layered::create(KeyItem item, std::span<const std::uint8_t> bytes) {
  if (on_two_keys(item)) return std::unexpected(fixed(texts::kTwoKeys));
  auto lock = marker_->exclusive();
  auto existing = look(item, false);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return true;
  auto ensured = ensure_marker();
  if (!ensured) return std::unexpected(ensured.error());
  if (!ensured->made_now) {
    if (ensured->data.install != install()) {
      adopt(ensured->data.install);
      // The marker names another install: its root key counts as existing if it is already stored,
      // otherwise kNotYet keeps a second root from being made beside it.
      if (item == KeyItem::DeviceRoot) {
        auto theirs = sys_read(*system_, item, ensured->data.install);
        if (!theirs) return std::unexpected(theirs.error());
        if (theirs->kind == SysRead::Kind::Ours) return true;
        return std::unexpected(fixed(texts::kNotYet));
      }
    } else if (item == KeyItem::DeviceRoot) {
      return std::unexpected(fixed(texts::kKeyMissing));
    }
  }
  qor_crypto::SecretBytes sealed = seal(install(), bytes);
  auto created = system_->create(item, sealed.span());
  // A marker left behind without its key would make the next look report kKeyMissing instead of an
  // empty store.
  if (ensured->made_now && !created) (void)marker_->clear();
  return created;
}

KeyStoreResult<void> Layered::store(KeyItem item, std::span<const std::uint8_t> bytes) {
  if (on_two_keys(item)) return std::unexpected(fixed(texts::kTwoKeys));
  auto lock = marker_->exclusive();
  if (auto deleted = file_->delete_item(item); !deleted) return deleted;
  auto ensured = ensure_marker();
  if (!ensured) return std::unexpected(ensured.error());
  // seal uses install(), so the id on record has to be adopted first, or the bytes would be sealed
  // under an install the marker does not name.
  if (!ensured->made_now) adopt(ensured->data.install);
  qor_crypto::SecretBytes sealed = seal(install(), bytes);
  auto stored = system_->store(item, sealed.span());
  if (ensured->made_now && !stored) (void)marker_->clear();
  return stored;
}

KeyStoreResult<void> Layered::delete_item(KeyItem item) {
  auto lock = marker_->exclusive();
  if (auto marker = marker_->read(); marker && *marker) adopt((*marker)->install);
  // Both deletions run before either result is looked at, so an unreachable system store does not
  // keep the file copy alive.
  auto from_system = sys_delete(*system_, item, install());
  auto from_file = file_->delete_item(item);
  if (!from_system) {
    const auto& e = from_system.error();
    auto problem = problem_of(e.text());
    bool out_of_reach = e.kind() == KeyStoreError::Kind::Unavailable &&
                        (problem == KeyProblem::Locked || problem == KeyProblem::NotAvailable);
    if (!out_of_reach) return from_system;
    if (auto marked = mark_for_removal(*marker_); !marked) return marked;
    remove_pending_.store(true);
  }
  if (!from_file) return from_file;
  // If RecoveryPending was out of reach earlier and DeviceRoot is deleted now, the flag is still
  // set and the marker is not cleared.
  if (item == KeyItem::DeviceRoot && !remove_pending_.load()) return marker_->clear();
  return {};
}

KeyStoreResult<void> Layered::set_aside(KeyItem item, std::uint64_t stamp) {
  if (on_two_keys(item)) return std::unexpected(fixed(texts::kTwoKeys));
  auto in_system = system_->set_aside(item, stamp);
  KeyStoreResult<void> in_file;
  if (!file_usable(item)) in_file = file_->set_aside(item, stamp);
  if (!in_system) return in_system;
  return in_file;
}

KeyStoreResult<void> Layered::clean_up() { return clean_up_file_and_marker(*file_, *marker_); }

}  // namespace qor_keystore::system
