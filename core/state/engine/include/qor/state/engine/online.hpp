#pragma once
// Bringing this computer's family onto the network: the peer node started
// with the protocols of this computer's role, its mDNS announcement, the
// watches that turn record and pairing changes into page events, the role
// loops, and the restart of the node after a role change.
//
// The protocol handlers, the role loops and the role files (saved moves,
// mirrors, address book and path ledger) are reached through the small
// interfaces below; `online_parts()` gives the ones the engine runs
// (online_parts.cpp), and a test may put others in their place.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/api/errors/api_error.hpp"
#include "qor/api/events/bus.hpp"
#include "qor/async/asio.hpp"
#include "qor/async/broadcast.hpp"
#include "qor/async/watch.hpp"
#include "qor/clock/clock.hpp"
#include "qor/crypto/device.hpp"
#include "qor/engine/calls/state_calls.hpp"
#include "qor/files/trash/trash.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/diskguard/space.hpp"
#include "qor/net/addrbook/address_book.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/pathcount/ledger.hpp"
#include "qor/net/sdmdns/advertiser.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/roles/move/moves.hpp"
#include "qor/transfer/backup/backup_event.hpp"
#include "qor/transfer/backup/state.hpp"
#include "qor/transfer/sleep_guard/sleep_guard.hpp"

namespace qor_state {
class EngineState;
}

namespace qor_state::online {

using qor_library::core::Library;
using qor_net::node::DropHandler;
using qor_net::node::Node;
using qor_net::node::SessionHandler;
using qor_net::shared::SharedRecord;

// This computer's role as the node sees it (the family record's role code
// less one).
inline constexpr std::uint8_t kPhotoHome = 0;
inline constexpr std::uint8_t kMirror = 1;
inline constexpr std::uint8_t kViewer = 2;

inline constexpr std::string_view kStartFailed =
    "qor-net's endpoint did not start; pairing and sync are unavailable this launch";
inline constexpr std::string_view kStartAfterQuit =
    "the node started as the engine was quitting; it is closed again";
inline constexpr std::string_view kNotInFamily = "this computer is not in a family";
inline constexpr std::string_view kRestartFailed =
    "the node did not start again; it starts at the next start of the engine";
inline constexpr std::string_view kRestartAttempt =
    "the node did not start again after the role change";
inline constexpr std::string_view kKeyNotLoaded = "the device key could not be loaded: ";
inline constexpr std::uint8_t kRestartAttempts = 5;

// What a replica serving session tells its observer, as far as the node's
// start reads it: its sign for the sleep guard, and whether carried photos
// were freed from this computer's carry folder.
struct ReplicaNote {
  qor_transfer::sleep_guard::ReplicaSign sign = qor_transfer::sleep_guard::ReplicaSign::flags_only;
  bool carry_freed = false;
};
qor_transfer::sleep_guard::ReplicaSign sleep_sign(const ReplicaNote& note);
using ReplicaObserver = std::shared_ptr<const std::function<void(const ReplicaNote&)>>;

// What a sealed drop tells its observer: a photo stored, or only its hash.
struct DropNote {
  enum class Kind : std::uint8_t { stored = 0, hash_only = 1 };
  Kind kind = Kind::stored;
};
using DropObserver = std::shared_ptr<const std::function<void(const DropNote&)>>;

struct BackupInputs {
  Library library;
  qor_clock::SharedClock clock;
  qor_transfer::backup::BackupObserver observer;
  // How long a phone's file stream may stay silent before it is reset.
  std::chrono::milliseconds file_stall = qor_transfer::backup::kFileStallMs;
};

struct ReplicaInputs {
  Library library;
  qor_clock::SharedClock clock;
  std::uint8_t own_role = kPhotoHome;
  // The Photo home and the Mirror ask the mirrors' path probe; the Photo
  // home alone checks first copies against the family record.
  bool path_probe = false;
  std::optional<SharedRecord> first_copy_record;
  ReplicaObserver observer;
  // Where the Photo home's registry of the computers pulling from it tells
  // the page of them (none: nobody listens), and the runtime its offline
  // checks and saves run on.
  std::shared_ptr<qor_api::events::EventBus> bus;
  std::optional<boost::asio::any_io_executor> runtime;
  // On the Photo home, the engine's move of its role and this computer's
  // keys, with which the move's observer writes its removal.
  std::optional<qor_roles::move::Moves> moves;
  qor_crypto::device::SharedDeviceKeys keys;
};

// Makes the protocol handlers a node serves.
class HandlerMaker {
 public:
  virtual ~HandlerMaker() = default;
  virtual std::shared_ptr<SessionHandler> backup(BackupInputs in) = 0;
  // The handler in carrier mode: a Viewer carries phone photos for the
  // Photo home.
  virtual std::shared_ptr<SessionHandler> carrier_backup(BackupInputs in) = 0;
  virtual std::shared_ptr<SessionHandler> replica(ReplicaInputs in) = 0;
  virtual std::shared_ptr<SessionHandler> fetch(std::shared_ptr<EngineState> state,
                                                Library library) = 0;
  virtual std::shared_ptr<SessionHandler> diag(std::filesystem::path logs,
                                               qor_clock::SharedClock clock) = 0;
  virtual std::shared_ptr<DropHandler> drop_receiver(Library library, qor_clock::SharedClock clock,
                                                     qor_crypto::device::SharedDeviceKeys keys,
                                                     DropObserver observer) = 0;
};

// The role loops, each a detached task on the weak handles it is given.
enum class Loop : std::uint8_t {
  path_ledger,
  pulls,
  carry_pulls,
  fetch_back,
  viewer,
  mirror,
};
std::string_view loop_name(Loop loop);

struct LoopInputs {
  qor_net::node::WeakNode node;
  qor_library::core::WeakLibrary library;
  std::shared_ptr<EngineState> state;
  // Wakes the work that follows new photos (the carry pulls).
  std::function<void()> photos_arrived;
  // Where the loops run: the runtime the node started on.
  std::optional<boost::asio::any_io_executor> runtime;
};

class RoleLoops {
 public:
  virtual ~RoleLoops() = default;
  virtual void start(Loop loop, LoopInputs in) = 0;
};

// What the role keeps in the library between launches.
class RoleFiles {
 public:
  virtual ~RoleFiles() = default;
  // Reads the move of the Photo home role kept in `library` into `moves`.
  virtual void load_moves(const qor_roles::move::Moves& moves, const Library& library) = 0;
  virtual void load_mirrors(const Library& library, std::uint64_t now_ms) = 0;
  virtual std::optional<qor_net::addrbook::AddressBook> load_addresses(const Library& library) = 0;
  virtual std::optional<qor_net::pathcount::PathLedger> load_path_ledger(
      const Library& library) = 0;
  virtual void save_addresses(const Library& library, const Node& node) = 0;
  virtual void save_path_ledger(const Library& library, const Node& node) = 0;
};

using MdnsStart = std::function<std::optional<qor_net::sdmdns::MdnsAdvertiser>(
    qor_net::sdmdns::MdnsAdvertiseConfig config)>;
using LoadKeys = std::function<
    boost::asio::awaitable<std::expected<qor_crypto::device::SharedDeviceKeys, std::string>>(
        std::shared_ptr<EngineState>)>;

// Everything the node's start and restart reach beyond the engine state.
struct OnlineParts {
  std::shared_ptr<HandlerMaker> handlers;
  std::shared_ptr<RoleLoops> loops;
  std::shared_ptr<RoleFiles> files;
  // The advertiser's start; none: `MdnsAdvertiser::start`.
  MdnsStart mdns;
  // The node's bound addresses as the announcement reads them; none: the
  // node's own.
  std::function<std::vector<qor_quic::SocketAddr>(const Node&)> bound_addrs;
  // This device's keys for a restart; none: the chosen key store's.
  LoadKeys load_keys;
  // Wakes the work that follows new photos; none: the engine state's own.
  std::function<void()> photos_arrived;
};

// What the engine's parts were asked, in order ("backup", "carrier_backup",
// "replica", "fetch", "diag", "drop_receiver", the loops by `loop_name`,
// "load_moves", "load_mirrors", "load_addresses", "load_path_ledger",
// "save_addresses", "save_path_ledger").
class PartCalls {
 public:
  void note(std::string what);
  std::vector<std::string> take();
  std::vector<std::string> seen() const;

  // What the last replica handler was given and the observers handed
  // over, so that a test can play a session's events to them. No library
  // or record is kept.
  struct ReplicaSeen {
    std::uint8_t own_role = kPhotoHome;
    bool path_probe = false;
    bool first_copy_check = false;
    ReplicaObserver observer;
  };
  std::optional<ReplicaSeen> last_replica() const;
  qor_transfer::backup::BackupObserver last_backup_observer() const;
  DropObserver last_drop_observer() const;
  void keep(const ReplicaInputs& in);
  void keep(qor_transfer::backup::BackupObserver observer);
  void keep(DropObserver observer);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
  std::optional<ReplicaSeen> replica_;
  qor_transfer::backup::BackupObserver backup_;
  DropObserver drop_;
};

// The engine's handlers, role loops and role files, noting what they are
// asked into `asked` (none: a fresh one).
OnlineParts online_parts(std::shared_ptr<PartCalls> asked = nullptr);

// The running node with its advertiser, as the engine state keeps it.
struct Installed {
  Node node;
  std::optional<qor_net::sdmdns::MdnsAdvertiser> mdns;
};

// The engine state's own part of the node's start: the parts it reaches and
// the generation of the node in place.
struct OnlineSlot {
  OnlineSlot();
  void set_parts(OnlineParts parts);
  OnlineParts parts() const;
  // Ends the record watch of the previous start and hands out the flag of
  // the next one.
  std::shared_ptr<std::atomic<bool>> next_record_watch();

  mutable std::mutex mu;
  OnlineParts parts_;
  std::shared_ptr<std::atomic<bool>> record_watch_ended;
  qor_async::watch::Sender<std::uint64_t> generation;
  std::atomic<std::uint64_t> installs{0};
};

// The running node's relay controls, as the run loop reaches them.
std::shared_ptr<qor_engine::RelayNode> relay_controls(Node node);

// Builds the node's configuration, starts the node with the handlers of
// `role`, and puts it in place with its announcement, watches and role
// loops. Never fails to the caller: a node that does not start is logged
// and nothing is put in place.
boost::asio::awaitable<void> start_node_and_mdns(std::shared_ptr<EngineState> state,
                                                 qor_crypto::device::SharedDeviceKeys keys,
                                                 SharedRecord record, std::uint8_t role);

// Ends a node taken out of the state: its announcement first (off the
// async workers, as the advertiser's release joins its thread), then the
// node within `within`. True when it closed in time; a null node is closed.
boost::asio::awaitable<bool> close_node(std::shared_ptr<Installed> node,
                                        std::chrono::nanoseconds within);

// Replaces the running node by one serving `role`, on the same family
// record; five attempts one second apart.
boost::asio::awaitable<std::expected<void, qor_api::errors::ApiError>> restart_node(
    std::shared_ptr<EngineState> state, std::uint8_t role);

// The node's configuration for this engine state (the fixed port wins).
qor_net::node::NetConfig node_config(const EngineState& state);

// The port the announcement names: the first bound address's, else 0.
std::uint16_t announced_port(const std::vector<qor_quic::SocketAddr>& bound);

// Publishes "device.changed" per device and one "record.changed" for each
// batch of new record entries about devices, until the broadcast closes or
// `ended` is set.
void spawn_record_watch(const boost::asio::any_io_executor& ex, std::shared_ptr<EngineState> state,
                        qor_async::broadcast::Receiver<qor_net::shared::NewEntriesItem> rx,
                        std::shared_ptr<std::atomic<bool>> ended = nullptr);
// Publishes "pairing.changed" for each later change of the node's pairing
// status, until the node is gone.
void spawn_pairing_watch(const boost::asio::any_io_executor& ex, std::shared_ptr<EngineState> state,
                         qor_net::pairing::StatusRx rx);

// The device identifiers a batch is about, in order of first appearance.
std::vector<qor_record::ids::DeviceId> devices_of(
    const std::vector<qor_record::entry::Entry>& entries);
// "pr_" and the identifier in lower-case hex without leading zeros.
std::string pairing_id_text(std::uint64_t id);

// The role code of `device` in the record's state, 1 when it has none.
std::uint64_t role_code_of(const qor_record::record::FamilyRecord& record,
                           const qor_record::ids::DeviceId& device);
// The node's role byte of a role code: code less one for 1 to 5, else 0.
std::uint8_t role_byte_of(std::uint64_t code);

qor_library::diskguard::SharedSpaceSource space_source();
std::shared_ptr<const qor_files::trash::Trash> trash_source();

// Hooks the library's scan and preview reports to "photos.changed" and
// "previews.ready" and starts its folder watcher with the first scan; none
// (and a warning) when the watcher did not start. The caller keeps it.
std::optional<qor_library::watch::Watcher> start_watcher(const std::shared_ptr<EngineState>& state,
                                                         const Library& library,
                                                         const std::filesystem::path& folder);

}  // namespace qor_state::online
