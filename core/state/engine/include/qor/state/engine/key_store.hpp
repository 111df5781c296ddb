#pragma once
// The engine's side of the key store: the inputs of one choice between the
// system store and the key file, what the engine state remembers of the
// last choice, and the one set of API errors every key store failure
// reaches the page as. The rules of the choice itself belong to the key
// store library; nothing here decides between stores.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "qor/api/errors/api_error.hpp"
#include "qor/async/asio.hpp"
#include "qor/crypto/ids.hpp"
#include "qor/keystore/device_keys.hpp"
#include "qor/keystore/key_store.hpp"
#include "qor/keystore/system/choice.hpp"
#include "qor/keystore/system/system_store.hpp"

namespace qor_state {

class EngineState;

using qor_keystore::DeviceKeyError;
using qor_keystore::KeyStoreError;
using qor_keystore::LoadedDevice;
using qor_keystore::RecoveryPendingError;
using qor_keystore::SharedKeyStore;
using qor_keystore::StoreKind;
using qor_keystore::system::KeyStoreChoice;
using qor_keystore::system::SharedSystemKeyStore;
using qor_keystore::system::WaitReason;

// Everything one choice of the key store reads, gathered fresh for it.
struct KeyInputs {
  std::filesystem::path keys_folder;
  // family.json of the library folder in use, when a folder is known.
  std::optional<std::filesystem::path> family_file;
  // Drawn once per run: the choice tells this run's own copies apart by it.
  std::uint64_t run_id = 0;
  std::uint64_t now_ms = 0;
  // The device the library was set up by; filled by `choose`.
  std::optional<qor_crypto::ids::DeviceId> expected_device;
  SharedSystemKeyStore system;

  // Blocking (system store calls, key files, the marker). Never fails: a
  // store that cannot be used now comes back as a waiting store.
  KeyStoreChoice choose();
};

// The device named by the "device" member of a family.json; none when the
// file is missing, unreadable, not of this version or names no device.
std::optional<qor_crypto::ids::DeviceId> family_device(const std::filesystem::path& family_json);

// What the engine state remembers of the last choice.
struct KeyChoiceNote {
  bool earlier_key_set_aside = false;
  StoreKind kind = StoreKind::File;
  // None: the chosen store can be used.
  std::optional<WaitReason> waiting;

  friend bool operator==(const KeyChoiceNote&, const KeyChoiceNote&) = default;
};

// One value behind a lock of its own, read and replaced whole; the lock is
// never held across anything else.
template <class T>
class Guarded {
 public:
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  T exchange(T value) {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::move(value));
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// The engine state's key store members. The kept store is set only by a
// choice that can be used; the trouble word outlives later choices until
// it is cleared on purpose.
struct KeySlots {
  Guarded<SharedSystemKeyStore> system;
  Guarded<std::optional<KeyChoiceNote>> note;
  Guarded<SharedKeyStore> kept;
  Guarded<std::optional<std::string_view>> trouble;
};

// Deletes this computer's keys from the store chosen at the time it runs.
// Blocking: meant for a blocking thread.
using KeyRemover = std::move_only_function<qor_keystore::KeyStoreResult<void>()>;

// The trouble word an API error stands for: "conflict", "denied", "marker",
// "lost", or none for errors that say nothing about the key.
std::optional<std::string_view> key_trouble_of(const qor_api::errors::ApiError& error);

struct ChosenDevice {
  SharedKeyStore store;
  LoadedDevice device;
};

namespace online {

inline constexpr std::string_view kKeyTaskStopped = "the key store task stopped";
inline constexpr std::string_view kUnreadablePending =
    "the key store gave back something that cannot be read";

// The API error of a device key failure with the store named `store` in use.
qor_api::errors::ApiError key_error_for(std::string_view store, const DeviceKeyError& error);
// The same, naming the store the engine state uses now.
qor_api::errors::ApiError key_error(const EngineState& state, const DeviceKeyError& error);
// The API error of a failure to read the pending recovery item; never 500.
qor_api::errors::ApiError pending_error_for(std::string_view store,
                                            const RecoveryPendingError& error);

// Chooses the store and loads this device's keys from it, making, storing
// and reading back new ones when it holds none; both on the blocking pool.
boost::asio::awaitable<std::expected<ChosenDevice, DeviceKeyError>> load_device(
    std::shared_ptr<EngineState> state);

}  // namespace online

}  // namespace qor_state
