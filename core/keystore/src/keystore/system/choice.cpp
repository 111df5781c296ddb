/*
 * Decides at start which store holds the keys, and moves keys from the key file to the system
 * store over two starts. choose_key_store reads the marker and the system store's state and
 * settles the cases where that store is absent, unavailable or locked; choose_unlocked handles the
 * rest under the marker's lock. The marker records the installation's id and which start last made
 * a copy. Where using a store could hide or replace an existing key, the result is a Waiting store
 * with a reason or a problem instead.
 */
#include "qor/keystore/system/choice.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "qor/crypto/random.hpp"
#include "qor/keystore/device_keys.hpp"
#include "qor/keystore/file_store.hpp"
#include "qor/keystore/system/layered.hpp"

namespace qor_keystore::system {

namespace {

using Kind = MoveOutcome::Kind;

MoveOutcome outcome(Kind kind, std::string reason = {}) { return {kind, std::move(reason)}; }
MoveOutcome stays(std::string reason) { return outcome(Kind::Stays, std::move(reason)); }

std::string kept(std::string_view context, const KeyStoreError& error) {
  return fmt::format("{}: {}", context, error.message());
}

bool is_conflict(const KeyStoreError& e) {
  return e.kind() == KeyStoreError::Kind::Unavailable &&
         problem_of(e.text()) == KeyProblem::Conflict;
}

// `reason` and `problem` are independent: a locked store sets only the reason, a denied one only
// the problem, an unreadable marker may set both.
KeyStoreChoice blocked(StoreKind kind, std::string_view text, std::optional<WaitReason> reason,
                       std::optional<KeyProblem> problem, const SharedKeyStore& file,
                       const SharedUseMarker& marker) {
  KeyStoreChoice choice;
  choice.store = std::make_shared<Waiting>(std::string(text), file, marker);
  choice.kind = kind;
  choice.waiting = reason;
  choice.problem = problem;
  return choice;
}

// A marker that cannot be read. When the keys folder itself is refused, no
// marker and no key file can be used in it whatever store is there: the
// folder's own refusal is the trouble, and it is the key file's.
KeyStoreChoice marker_unreadable(StoreKind kind, const KeyStoreError& error,
                                 const SharedKeyStore& file, const SharedUseMarker& marker) {
  if (refusal_of(error.text()) != KeyFolderRefusal::Other) {
    return blocked(StoreKind::File, error.text(), WaitReason::MarkerUnreadable, std::nullopt, file,
                   marker);
  }
  return blocked(kind, texts::kMarkerUnreadable, WaitReason::MarkerUnreadable, KeyProblem::Marker,
                 file, marker);
}

KeyStoreChoice key_file(const SharedKeyStore& file) {
  KeyStoreChoice choice;
  choice.store = file;
  choice.kind = StoreKind::File;
  return choice;
}

// A key file that cannot be read counts as not holding the key, so callers never fall back to it.
bool file_holds_device(KeyStore& file) {
  auto loaded = file.load(KeyItem::DeviceRoot);
  return loaded && *loaded;
}

// Whether both stores answer that they hold neither item under its own name.
bool nothing_kept(KeyStore& system, KeyStore& file) {
  for (KeyItem item : kKeyItems) {
    for (KeyStore* store : {&system, &file}) {
      auto loaded = store->load(item);
      // A failed read counts as something kept, so the marker is not dropped on a guess.
      if (!loaded || *loaded) return false;
    }
  }
  return true;
}

// What move_item needs from one start. It holds references, so it must not outlive the stores in
// choose_unlocked.
struct Context {
  std::uint64_t start_token;
  std::uint64_t stamp;
  SystemKeyStore& system;
  KeyStore& file;
  UseMarker& marker;
  InstallId install;
};

// Takes one item one step further. The first start copies it, reads it back and keeps the file
// (Copied); a later start finds both copies equal and removes the file (Moved). Each failure gives
// Stays with the file untouched, and two different keys give TwoKeys with neither deleted.
// `marker` is updated in place for the caller.
MoveOutcome move_item(const Context& ctx, std::optional<MarkerData>& marker, KeyItem item) {
  auto in_file = ctx.file.load(item);
  if (!in_file) return stays(kept("reading the key file", in_file.error()));
  if (!*in_file) return outcome(Kind::NotInFile);
  const auto file_bytes = (*in_file)->span();
  if (!usable(item, file_bytes)) return stays("the key file does not hold a usable item");

  auto read = sys_read(ctx.system, item, ctx.install);
  if (!read) {
    if (is_conflict(read.error())) return outcome(Kind::TwoKeys);
    return stays(kept("reading the system key store", read.error()));
  }
  switch (read->kind) {
    case SysRead::Kind::Foreign: return stays("an item of an earlier installation is in the way");
    case SysRead::Kind::Ours:
      if (!same(read->bytes.span(), file_bytes)) return outcome(Kind::TwoKeys);
      // The start that made the copy does not delete the file. If start 7 copies, the marker says
      // 7 and the result is Copied; start 8 sees 7, not 8, and goes on to delete. An empty
      // marker->file equals no token, so the file is deleted then too.
      if (marker && marker->file == ctx.start_token) return outcome(Kind::Copied);
      if (auto removed = ctx.file.delete_item(item); !removed) {
        return stays(kept("removing the key file", removed.error()));
      }
      return outcome(Kind::Moved);
    case SysRead::Kind::Missing: break;
  }

  // The copy is noted in the marker before it is written, so that a start
  // that dies in between leaves a marker that owns the copy.
  if (!marker) {
    MarkerData data{ctx.start_token, ctx.install, false, ctx.system.kind()};
    auto made = ctx.marker.create(data);
    if (!made) return stays(kept("writing the key store marker", made.error()));
    // create() hands back a marker that was already there. It replaces ours, and the item waits
    // for another start.
    if (*made) {
      marker = **made;
      return stays("another start made the key store marker first");
    }
    marker = data;
  } else {
    MarkerData data = *marker;
    // One token covers both items, so a new copy of one also postpones removing the file of the
    // other.
    data.file = ctx.start_token;
    if (auto written = ctx.marker.write(data); !written) {
      return stays(kept("writing the key store marker", written.error()));
    }
    marker = data;
  }

  qor_crypto::SecretBytes sealed = seal(ctx.install, file_bytes);
  // True here means that something was already stored and ours was not written; the comparison
  // below finds out what it is.
  auto created = ctx.system.create(item, sealed.span());
  if (!created) return stays(kept("writing into the system key store", created.error()));
  auto back = ctx.system.load(item);
  if (!back) {
    if (is_conflict(back.error())) return outcome(Kind::TwoKeys);
    return stays(kept("reading back from the system key store", back.error()));
  }
  if (!*back) return stays("the system key store has nothing after the write");
  auto got = (*back)->span();
  // Compared with the seal included, so a copy sealed for another installation does not pass.
  if (same(got, sealed.span())) return outcome(Kind::Copied);
  bool sealed_usable = got.size() >= kSealLength &&
                       std::equal(kSealPrefix.begin(), kSealPrefix.end(), got.begin()) &&
                       usable(item, got.subspan(kSealLength));
  // Whatever might be somebody's key is kept: a usable item without a seal, one sealed under any
  // id, or anything that was there before create(). Only a damaged result of our own write gets
  // past this line and is deleted.
  if (usable(item, got) || sealed_usable || *created) return outcome(Kind::TwoKeys);
  (void)ctx.system.delete_item(item);
  return stays("the system key store gave back something else than was written");
}

KeyStoreChoice choose_unlocked(const SharedSystemKeyStore& system, const SharedKeyStore& file,
                               const SharedUseMarker& marker_store, std::uint64_t start_token,
                               std::uint64_t stamp,
                               const std::optional<qor_crypto::ids::DeviceId>& family_device) {
  const StoreKind kind = system->kind();
  auto not_available = [&] {
    return blocked(kind, texts::kNotAvailable, WaitReason::NotAvailable, std::nullopt, file,
                   marker_store);
  };
  // Held to the end of the function, so that starts using the same marker take turns. The marker
  // is read again because the caller's reading was made before the lock.
  auto lock = marker_store->exclusive();
  auto read = marker_store->read();
  if (!read) return marker_unreadable(kind, read.error(), file, marker_store);
  std::optional<MarkerData> marker = *read;

  // A removal that was begun and not finished is completed first. The marker goes last, and the &&
  // chain stops at the first failure, so a failed run leaves it in place and the next start tries
  // again; items already gone count as deleted.
  if (marker && marker->remove) {
    const InstallId id = marker->install;
    bool ok = sys_delete(*system, KeyItem::RecoveryPending, id).has_value() &&
              file->delete_item(KeyItem::RecoveryPending).has_value() &&
              sys_delete(*system, KeyItem::DeviceRoot, id).has_value() &&
              file->delete_item(KeyItem::DeviceRoot).has_value() &&
              marker_store->clear().has_value();
    if (!ok) return not_available();
    marker.reset();
  }

  // A marker that owns nothing anywhere, while no family names this
  // computer's device, is what a start leaves that died between noting its
  // first key and writing it: no key was ever made, so none can be lost.
  // The marker goes and its identity is used again, so that a key written
  // under it after all is still this installation's. A family that names the
  // device needs the key that is missing: that stays a lost key.
  std::optional<InstallId> unused_install;
  if (marker && !family_device && nothing_kept(*system, *file)) {
    if (!marker_store->clear()) return not_available();
    unused_install = marker->install;
    marker.reset();
  }

  // A family's own key without a marker: the app-data folder was lost, the
  // system store kept the key. Its seal gives the installation back.
  if (!marker && family_device) {
    auto loaded = system->load(KeyItem::DeviceRoot);
    if (loaded && *loaded) {
      auto bytes = (*loaded)->span();
      if (bytes.size() >= kSealLength &&
          std::equal(kSealPrefix.begin(), kSealPrefix.end(), bytes.begin())) {
        auto device = device_from_item(bytes.subspan(kSealLength));
        // The seal alone proves nothing about the family; the key inside must yield the very
        // device id the family names before its install id is adopted.
        if (device && device->keys->device_id() == *family_device) {
          // No start token, because the key is already in the system store and no copy is under
          // way.
          MarkerData data{std::nullopt, {}, false, kind};
          std::copy(bytes.begin() + kSealPrefix.size(), bytes.begin() + kSealLength,
                    data.install.begin());
          auto made = marker_store->create(data);
          // A marker made by someone else in the meantime may carry another id, so this start
          // waits instead of choosing between them.
          if (!made || *made) return not_available();
          marker = data;
        }
      }
    }
  }

  std::vector<KeyItem> two_keys;
  bool earlier_key_set_aside = false;
  InstallId install{};
  // With a marker the identity is known and nothing is set aside; a foreign item then makes
  // move_item answer Stays.
  if (marker) {
    install = marker->install;
  } else {
    if (unused_install) {
      install = *unused_install;
    } else {
      auto fresh = qor_crypto::random::random_bytes<16>();
      if (!fresh) return not_available();
      std::copy(fresh->bytes().begin(), fresh->bytes().end(), install.begin());
    }
    for (KeyItem item : kKeyItems) {
      auto loaded = system->load(item);
      if (loaded && !*loaded) continue;
      if (!loaded && loaded.error().kind() == KeyStoreError::Kind::Unavailable) {
        auto problem = problem_of(loaded.error().text());
        if (problem == KeyProblem::Conflict) {
          // Remembered, not treated as fatal: Layered is told which items have two keys.
          two_keys.push_back(item);
          continue;
        }
        if (problem == KeyProblem::Denied) {
          return blocked(kind, texts::kDenied, std::nullopt, KeyProblem::Denied, file,
                         marker_store);
        }
        // Without a marker no key of this installation depends on the system store, so an existing
        // key file can serve. If there is none, waiting is better than making a second key.
        if (file_holds_device(*file)) return key_file(file);
        return not_available();
      }
      // Anything there, readable or not, is an earlier installation's.
      auto again = marker_store->read();
      if (!again || *again) return not_available();
      if (!system->set_aside(item, stamp)) return not_available();
      earlier_key_set_aside = true;
    }
  }

  Context ctx{start_token, stamp, *system, *file, *marker_store, install};
  KeyStoreChoice choice;
  for (KeyItem item : kKeyItems) {
    MoveOutcome moved = move_item(ctx, marker, item);
    // The item may already be listed from the check above, and must appear only once.
    if (moved.kind == Kind::TwoKeys &&
        std::find(two_keys.begin(), two_keys.end(), item) == two_keys.end()) {
      two_keys.push_back(item);
    }
    choice.moves.emplace_back(item, std::move(moved));
  }

  if (marker && marker->file) {
    auto device = file->load(KeyItem::DeviceRoot);
    auto recovery = file->load(KeyItem::RecoveryPending);
    // Both files must be known to be gone; a failed read is not enough. After a Copied result the
    // file is still there, so the token stays for the next start to compare.
    if (device && !*device && recovery && !*recovery) {
      MarkerData gone = *marker;
      gone.file = std::nullopt;
      // If the write fails, the old marker stays valid and the next start clears the token.
      if (marker_store->write(gone)) marker = gone;
    }
  }

  // The marker's id wins, since it may be that of another start that made the marker first.
  const InstallId chosen = marker ? marker->install : install;
  // Has to come before the next line, which moves two_keys away.
  choice.problem = two_keys.empty() ? std::nullopt : std::optional(KeyProblem::Conflict);
  choice.store = std::make_shared<Layered>(std::move(two_keys), system, file, marker_store, chosen);
  choice.earlier_key_set_aside = earlier_key_set_aside;
  // The first of kKeyItems decides the reported kind: if it stayed behind, the key file is still
  // where the key lives.
  choice.kind = choice.moves.front().second.kind == Kind::Stays ? StoreKind::File : kind;
  return choice;
}

}  // namespace

KeyStoreChoice choose_key_store(const SharedSystemKeyStore& system, const SharedKeyStore& file,
                                const SharedUseMarker& marker, std::uint64_t start_token,
                                std::uint64_t stamp,
                                std::optional<qor_crypto::ids::DeviceId> family_device) {
  // Read without the lock, which is enough for the cases below that move nothing; choose_unlocked
  // reads it again.
  auto read = marker->read();
  if (!read)
    return marker_unreadable(system ? system->kind() : StoreKind::SecretService, read.error(), file,
                             marker);
  const auto& found = *read;
  if (!system) {
    // No marker means nothing was handed to a system store, so the key file is complete. With a
    // marker the keys may be out of reach, and starting from the file alone could hide them.
    if (!found) return key_file(file);
    return blocked(found->kind, texts::kNotAllowed, WaitReason::NotAllowed, std::nullopt, file,
                   marker);
  }

  const auto asked = std::chrono::steady_clock::now();
  StoreState state = system->state();
  // Any value of the variable turns this on, even an empty one. The line holds only the state and
  // the time taken.
  if (std::getenv("QOR_TRACE_KEYSTORE") != nullptr) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    std::fputs(
        fmt::format("qor-crypto: trace choose_key_store: the system store is {} after {} ms\n",
                    state.name(), ms.count())
            .c_str(),
        stderr);
  }

  const StoreKind kind = system->kind();
  switch (state.kind) {
    case StoreState::Kind::NotAvailable:
      if (!found) return key_file(file);
      return blocked(kind, texts::kNotAvailable, WaitReason::NotAvailable, std::nullopt, file,
                     marker);
    case StoreState::Kind::Locked:
      if (!found) {
        // Without a key file a locked store may still hold an earlier key, so the start waits for
        // it to be unlocked.
        if (file_holds_device(*file)) return key_file(file);
      } else if (!found->remove && file_holds_device(*file)) {
        KeyStoreChoice choice = key_file(file);
        choice.store = std::make_shared<FileGuard>(file, marker);
        return choice;
      }
      return blocked(kind, texts::kLocked, WaitReason::Locked, std::nullopt, file, marker);
    case StoreState::Kind::Unlocked: break;
  }
  return choose_unlocked(system, file, marker, start_token, stamp, family_device);
}

}  // namespace qor_keystore::system
