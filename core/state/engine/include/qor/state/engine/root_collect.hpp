#pragma once
// Before a root write (a recovery key replacement, a restore) the root log
// is gathered from this computer's drives and from the family's computers,
// so that the new root entry extends the newest root chain anywhere.
//
// Drives are read on reader threads of the USB mirror registry: a dead
// drive can hang a read for good, and costs one thread, not the
// collection. The branch itself never blocks on a reader: it takes their
// messages from a queue in slices of at most 50 ms until the deadline.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/api/errors/api_error.hpp"
#include "qor/async/asio.hpp"
#include "qor/async/watch.hpp"
#include "qor/clock/clock.hpp"
#include "qor/library/core/library.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/roles/usb_runs/usb_mirrors.hpp"

namespace qor_state {
class EngineState;
}

namespace qor_state::root_collect {

inline constexpr std::chrono::milliseconds kCollectLimit{15'000};
inline constexpr std::chrono::milliseconds kSlice{50};

// The record folders of the family's Mirror folders on a mounted drive:
// those whose mirror.json names this family and genesis.
std::vector<std::filesystem::path> family_log_folders_on(const std::filesystem::path& drive_root,
                                                         std::string_view family,
                                                         std::string_view genesis);
using FolderFinder = std::function<std::vector<std::filesystem::path>(
    const std::filesystem::path&, std::string_view, std::string_view)>;

struct DriveResult {
  std::uint64_t drive_entries = 0;
  // Listers and drives whose reader never started before the deadline.
  std::uint64_t drives_not_asked = 0;
  // A reader was passed over as still stuck, or was still out at the end.
  bool unfinished = false;

  bool operator==(const DriveResult&) const = default;
};

struct DriveInputs {
  qor_roles::usb_runs::UsbMirrors mirrors;
  qor_net::shared::SharedRecord record;
  // family.json's texts; mirror folders carry the same two.
  std::string family;
  std::string genesis;
  qor_record::ids::DeviceId root{};
  qor_clock::MonoTime deadline;
  qor_clock::SharedClock clock;
  // Raised by one for every message handled.
  std::shared_ptr<qor_async::watch::Sender<std::uint64_t>> progress;
  // None: `family_log_folders_on`.
  FolderFinder finder;
};

// Gives zeros at once when the family text does not parse.
boost::asio::awaitable<DriveResult> collect_root_from_drives(DriveInputs in);

// Both branches at once under one deadline 15 s away: the drives of this
// computer (only with an open library, whose family.json names the
// family) and, with a node, the family's computers. Logs the summary; 503
// "not_reachable" when a drive could not be asked (too many stuck
// readers), before anything was written. Unreached computers and
// unfinished drives alone do not refuse.
boost::asio::awaitable<std::expected<void, qor_api::errors::ApiError>> collect_root_log_on(
    std::shared_ptr<EngineState> state, std::optional<qor_net::node::Node> node,
    qor_net::shared::SharedRecord record, std::optional<qor_library::core::Library> library,
    qor_record::ids::DeviceId root);

}  // namespace qor_state::root_collect
