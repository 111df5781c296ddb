#pragma once
// A restore whose folder holds no family waits for one of the family's
// phones to hand over the whole record: each copy that arrives is turned
// into the family here (`family_from_copy`), or refused back to its phone
// while the wait goes on; the page follows the live restore.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/async/notify.hpp"
#include "qor/crypto/device.hpp"
#include "qor/crypto/sign.hpp"
#include "qor/net/recover/listener.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/restore.hpp"

namespace qor_state::online {

// How long a restore waits for a phone, refused copies included.
inline constexpr std::chrono::seconds kRestoreWaitLimit{1800};
// The phone's last exchange after the family is made here.
inline constexpr std::chrono::seconds kCopyFinishLimit{30};
// Starts of the node after a restore, and the pause between two.
inline constexpr int kRestoreNodeStarts = 10;
inline constexpr std::chrono::milliseconds kRestoreNodePause{300};

// The family made on this computer from a phone's copy.
struct FromCopy {
  std::string family_name;
  // The names of the Photo homes this computer took the place of.
  std::vector<std::string> removed_devices;
  std::optional<std::string> phone_name;
  Library library;
  SharedRecord record;
};
// The copy does not give this family; nothing was written.
struct CopyRefused {};
// What went wrong; the hidden folder begun was removed.
struct CopyFailed {
  std::string error;
};
using CopyOutcome = std::variant<FromCopy, CopyRefused, CopyFailed>;

// The family from `copy` in `folder`: the library made, the record stored,
// this computer added as its Photo home with `cert` and the other Photo
// homes removed for `reason`, all signed by `root`. Blocking file work.
CopyOutcome family_from_copy(const EngineState& state, const qor_net::recover::RecordCopy& copy,
                             const qor_crypto::sign::SigningKey& root,
                             const std::vector<std::uint8_t>& cert,
                             const qor_crypto::device::DeviceKeys& keys,
                             const std::filesystem::path& folder, RemovalReason reason);

// The node of a family set up from a copy, started up to
// kRestoreNodeStarts times kRestoreNodePause apart (on the engine's clock)
// until it is in place; the family stands without one all the same.
boost::asio::awaitable<void> start_restored_node(const std::shared_ptr<EngineState>& state,
                                                 const qor_crypto::device::SharedDeviceKeys& keys,
                                                 const SharedRecord& record);

// What the restore request hands its wait.
struct RestoreWaitInputs {
  qor_net::recover::RecoveryListener listener;
  qor_crypto::sign::SigningKey root;
  std::vector<std::uint8_t> cert;
  qor_crypto::device::SharedDeviceKeys keys;
  std::filesystem::path folder;
  RemovalReason reason = RemovalReason::lost_or_stolen;
  qor_async::Notify cancel;
};

// The wait, as a task of its own: it ends "done" with the family set up
// here, or "failed" with "cancelled", "timeout" or "internal"; the listener
// is closed before either is published.
boost::asio::awaitable<void> restore_wait(std::shared_ptr<EngineState> state, RestoreWaitInputs in);

}  // namespace qor_state::online
