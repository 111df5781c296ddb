#pragma once
// Which store keeps this computer's keys now: the system store (through
// `Layered`), the key file, or a store that waits until the system store can
// be used. Chosen at every engine start and after every change of role,
// never making a second device key, never losing one to a locked system
// store, never taking up a key an earlier installation left behind.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/crypto/ids.hpp"
#include "qor/keystore/key_store.hpp"
#include "qor/keystore/system/marker.hpp"
#include "qor/keystore/system/system_store.hpp"

namespace qor_keystore::system {

// The fixed sentences of this module that callers search error texts for.
namespace texts {
inline constexpr std::string_view kTwoKeys = "two different keys are kept for this computer";
inline constexpr std::string_view kKeyMissing =
    "this computer's key is missing from the system key store";
inline constexpr std::string_view kDenied =
    "the system key store refuses this program access to the key";
inline constexpr std::string_view kMarkerUnreadable = "the key store marker cannot be read";
inline constexpr std::string_view kLocked = "the system key store is locked";
inline constexpr std::string_view kNotAllowed =
    "this program may not use the system key store that holds this computer's key";
inline constexpr std::string_view kNotAvailable = "the system key store is not available";
inline constexpr std::string_view kNotYet =
    "the system key store is not available yet: another start of the engine is making the key, ask "
    "again";
}  // namespace texts

// The problem an error text names, searched in this order.
enum class KeyProblem : std::uint8_t {
  Conflict,
  Lost,
  Denied,
  Marker,
  Locked,
  NotAllowed,
  NotAvailable
};
std::optional<KeyProblem> problem_of(std::string_view text) noexcept;
// "conflict", "lost", "denied", "marker", "locked", "not_allowed", "not_available".
std::string_view problem_name(KeyProblem problem) noexcept;

enum class WaitReason : std::uint8_t { Locked, NotAvailable, NotAllowed, MarkerUnreadable };
// "locked", "not_available", "not_allowed", "marker_unreadable".
std::string_view wait_reason_name(WaitReason reason) noexcept;

// What moving one item from the key file into the system store came to.
struct MoveOutcome {
  enum class Kind : std::uint8_t {
    NotInFile,  // nothing to move
    Copied,     // in the system store; the key file keeps its copy during this start
    Moved,      // in the system store; the key file's copy is gone
    TwoKeys,    // the two stores hold different items; nothing was changed
    Stays,      // stays in the key file for now; `reason` says why
  };
  Kind kind = Kind::NotInFile;
  std::string reason;

  friend bool operator==(const MoveOutcome&, const MoveOutcome&) = default;
};

struct KeyStoreChoice {
  std::vector<std::pair<KeyItem, MoveOutcome>> moves;
  SharedKeyStore store;
  bool earlier_key_set_aside = false;
  StoreKind kind = StoreKind::File;  // of the store that holds the device key
  std::optional<WaitReason> waiting;
  std::optional<KeyProblem> problem;
};

// Never fails: a store that cannot be used now is chosen as a waiting store
// whose every read or write fails with the reason. `family_device` is the
// DeviceId this computer's family file names for it, if any.
KeyStoreChoice choose_key_store(const SharedSystemKeyStore& system, const SharedKeyStore& file,
                                const SharedUseMarker& marker, std::uint64_t start_token,
                                std::uint64_t stamp,
                                std::optional<qor_crypto::ids::DeviceId> family_device);

// What a read of the system store finds for one installation.
struct SysRead {
  enum class Kind : std::uint8_t { Missing, Ours, Foreign };
  Kind kind = Kind::Missing;
  qor_crypto::SecretBytes bytes;  // the item after the seal, for Ours
};

inline constexpr std::string_view kSealPrefix = "qorb1";
inline constexpr std::size_t kSealLength = 21;

// "qorb1", the 16 installation bytes, then the item bytes.
qor_crypto::SecretBytes seal(const InstallId& install, std::span<const std::uint8_t> item);
KeyStoreResult<SysRead> sys_read(KeyStore& system, KeyItem item, const InstallId& install);
// Deletes the item if it is this installation's or cannot be opened; an
// earlier installation's item is left alone.
KeyStoreResult<void> sys_delete(KeyStore& system, KeyItem item, const InstallId& install);
// Equal in length and, in constant time, in every byte.
bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;
// Whether the bytes decode as the item.
bool usable(KeyItem item, std::span<const std::uint8_t> bytes);

}  // namespace qor_keystore::system
