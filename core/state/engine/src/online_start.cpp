// The node's start for this computer's role: its configuration, the
// handlers of the role, the announcement, the watches and the role loops,
// and the install in the engine state.
#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "qor/api/events/bus.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/engine/calls/options.hpp"
#include "qor/net/relay/forced.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/online.hpp"
#include "qor/state/phones/phones.hpp"

namespace qor_state::online {

namespace {

// Builds a node for one role and hands it to the engine state. `start_node_and_mdns` loads the
// moves and mirrors, makes the role's handlers and starts the node, then adds the drop handler,
// the announcement, the watches, the saved addresses and counters and the role loops, and installs
// it last. Without an open library the node still starts, with the diagnostics handler at most and
// no role loops. One `wake` is shared by the backup observer, the drop observer and the loops, so
// stored photos rouse the same work whichever way they came.
constexpr std::string_view kStartTarget = "qor_api::state";
constexpr std::uint8_t kComputerKind = 3;
// As long as the stop at quit gives the node it takes.
constexpr std::chrono::seconds kCloseAfterQuit{3};

using qor_transfer::backup::BackupEvent;
using qor_transfer::backup::BackupObserver;
using qor_transfer::sleep_guard::SleepGuard;

// The highest byte comes first: 0x7F000001 gives {127, 0, 0, 1}, whose first octet the loopback
// test reads.
std::array<std::uint8_t, 4> octets_of(std::uint32_t host_order) {
  return {static_cast<std::uint8_t>(host_order >> 24), static_cast<std::uint8_t>(host_order >> 16),
          static_cast<std::uint8_t>(host_order >> 8), static_cast<std::uint8_t>(host_order)};
}

// The Photo home's backup observer: the phones' own, then, for a session
// that stored photos, a wake of the work that follows new photos.
BackupObserver home_backup_observer(BackupObserver phones, std::function<void()> wake) {
  return std::make_shared<const std::function<void(const BackupEvent&)>>(
      [phones = std::move(phones), wake = std::move(wake)](const BackupEvent& event) {
        // Both the pointer and the function it holds may be empty, so each is tested before the
        // call.
        if (phones && *phones) (*phones)(event);
        const auto* closed = std::get_if<qor_transfer::backup::Closed>(&event.what);
        // The wake comes once, at the close: a session that stored 12 photos wakes the work one
        // time, and one that stored 0 does not.
        if (closed && closed->stored != 0 && wake) wake();
      });
}

// Turns the freeing of carried photos into a "carry.changed" event for the page and ignores other
// notes. It holds the state weakly because the observer goes into a node that the state itself
// holds, and a strong pointer would keep both alive.
ReplicaObserver viewer_replica_observer(std::shared_ptr<EngineState> state) {
  std::weak_ptr<EngineState> weak = state;
  return std::make_shared<const std::function<void(const ReplicaNote&)>>(
      [weak](const ReplicaNote& note) {
        if (!note.carry_freed) return;
        auto s = weak.lock();
        if (!s || !s->events()) return;
        s->events()->publish("carry.changed", s->now_ms(), {{"state", "freed"}});
      });
}

// A callback set in the parts takes the place of the state's own `photos_arrived`. The fallback
// holds the state weakly and does nothing once it is gone.
std::function<void()> photos_wake(const std::shared_ptr<EngineState>& state,
                                  const OnlineParts& parts) {
  if (parts.photos_arrived) return parts.photos_arrived;
  std::weak_ptr<EngineState> weak = state;
  return [weak] {
    if (auto s = weak.lock()) s->photos_arrived();
  };
}

// Chooses which protocols the node answers. Without a library the role's own handlers are left
// out, and a role outside the three gets none even with one.
qor_net::node::Handlers role_handlers(const std::shared_ptr<EngineState>& state,
                                      const OnlineParts& parts,
                                      const std::optional<Library>& library,
                                      const SharedRecord& record,
                                      const qor_crypto::device::SharedDeviceKeys& keys,
                                      std::uint8_t role, const std::function<void()>& wake,
                                      const boost::asio::any_io_executor& ex) {
  using qor_net::codes::Alpn;
  qor_net::node::Handlers out;
  const auto& clock = state->config().clock;
  const auto& guard = state->sleep_guard();
  auto& make = *parts.handlers;
  if (library) {
    switch (role) {
      case kPhotoHome: {
        auto phones = state->phones().observer(state->events(), clock);
        out.emplace_back(Alpn::backup,
                         make.backup({*library, clock,
                                      SleepGuard::backup_observer(
                                          guard, home_backup_observer(std::move(phones), wake)),
                                      state->config().file_stall}));
        // The registry of the computers pulling from here and, after it, the
        // move's observer come with the handler.
        out.emplace_back(Alpn::replica,
                         make.replica({*library, clock, kPhotoHome, true, record,
                                       SleepGuard::replica_observer<ReplicaNote>(guard, nullptr),
                                       state->events(), ex, state->moves(), keys}));
        out.emplace_back(Alpn::fetch, make.fetch(state, *library));
        break;
      }
      case kMirror:
        out.emplace_back(Alpn::fetch, make.fetch(state, *library));
        // No record is passed, so the replica handler adds neither the registry of pulling
        // computers nor the first-copy check. The path probe stays on.
        out.emplace_back(Alpn::replica,
                         make.replica({*library, clock, kMirror, true, std::nullopt,
                                       SleepGuard::replica_observer<ReplicaNote>(guard, nullptr),
                                       nullptr, ex, std::nullopt, nullptr}));
        break;
      case kViewer:
        out.emplace_back(Alpn::fetch, make.fetch(state, *library));
        // The empty observer means that only the sleep guard hears these sessions: photos taken
        // into the carry folder do not wake the work that follows new photos.
        out.emplace_back(Alpn::backup, make.carrier_backup({*library, clock,
                                                            SleepGuard::backup_observer(guard, {}),
                                                            state->config().file_stall}));
        // A Viewer answers without the path probe, and its observer passes on the freeing of
        // carried photos.
        out.emplace_back(Alpn::replica, make.replica({*library, clock, kViewer, false, std::nullopt,
                                                      SleepGuard::replica_observer<ReplicaNote>(
                                                          guard, viewer_replica_observer(state)),
                                                      nullptr, ex, std::nullopt, nullptr}));
        break;
      default: break;
    }
  }
  // Outside the library test on purpose of order: the logs lie in the app's data folder, so
  // diagnostics are answered even when no library is open.
  if (role == kPhotoHome && state->config().app_data) {
    out.emplace_back(Alpn::diag,
                     make.diag(qor_engine::logs_folder(*state->config().app_data), clock));
  }
  return out;
}

// Failures here are logged and the start goes on. `set_viewer` is called for every role, so a
// library that served a Viewer is told when the computer no longer is one.
void prepare_library(const Library& library, const Node& node, std::uint8_t role) {
  if (auto made = library.set_viewer(role == kViewer); !made) {
    qor_applog::warn(kStartTarget, "the catalogue table of a Viewer could not be made",
                     {qor_applog::text("error", made.error().message())});
  }
  if (role == kViewer) {
    auto tidied = library.carry_tidy();
    if (!tidied) {
      qor_applog::warn(kStartTarget, "the carry folder could not be tidied",
                       {qor_applog::text("error", tidied.error().message())});
    } else if (*tidied > 0) {
      qor_applog::info(kStartTarget, "leftovers in the carry folder were tidied away",
                       {qor_applog::num("files", *tidied)});
    }
  }
  // The node gets a weak handle, so its size callback does not keep the library open. A library
  // that is gone or cannot be totalled gives no value, which stays distinct from a library of 0
  // bytes.
  auto weak = library.downgrade();
  node.set_library_bytes(
      std::make_shared<const qor_net::node::LibraryBytes>([weak]() -> std::optional<std::uint64_t> {
        auto lib = weak.upgrade();
        if (!lib) return std::nullopt;
        auto totals = lib->photo_totals();
        if (!totals) return std::nullopt;
        return totals->bytes;
      }));
}

void start_role_loops(const std::shared_ptr<EngineState>& state, const OnlineParts& parts,
                      const Node& node, const Library& library, std::uint8_t role,
                      const std::function<void()>& wake, const boost::asio::any_io_executor& ex) {
  // Node and library go in as weak handles, so these inputs do not keep a replaced node or a
  // closed library alive. The inputs are copied into each start, since a role starts more than one
  // loop.
  LoopInputs in{node.downgrade(), library.downgrade(), state, wake, ex};
  auto& loops = *parts.loops;
  // Runs for any role, so a Photo home has four loops in all, a Viewer or a Mirror two.
  loops.start(Loop::path_ledger, in);
  switch (role) {
    case kPhotoHome:
      loops.start(Loop::pulls, in);
      loops.start(Loop::carry_pulls, in);
      loops.start(Loop::fetch_back, in);
      break;
    case kViewer: loops.start(Loop::viewer, in); break;
    case kMirror: loops.start(Loop::mirror, in); break;
    default: break;
  }
}

}  // namespace

qor_net::node::NetConfig node_config(const EngineState& state) {
  const auto& c = state.config();
  // Peers show this text as the device's name.
  auto config = qor_net::node::NetConfig::computer(kComputerKind, c.computer_name);
  config.features = {"fetch.range"};
  config.ipv4 = octets_of(c.node.bind_ipv4);
  // A fixed port wins over the ordinary one: with `port` 7000 and a fixed port of 7100 the node
  // asks for 7100, and without a fixed port for 7000.
  config.port = c.node.fixed_port.value_or(c.node.port);
  config.tries = c.node.further_ports;
  config.ipv6 = c.node.node_switch;
  config.transport_clock = state.seams().transport_clock;
  config.relay_anchors = c.node.relay_anchors;
  return config;
}

// The first bound address decides; 0 means that nothing is bound.
std::uint16_t announced_port(const std::vector<qor_quic::SocketAddr>& bound) {
  return bound.empty() ? 0 : bound.front().port();
}

// Returns no result: a failed start is only logged, and a caller learns the outcome from
// `installed_node()`, as `restart_node` does after each attempt.
boost::asio::awaitable<void> start_node_and_mdns(std::shared_ptr<EngineState> state,
                                                 qor_crypto::device::SharedDeviceKeys keys,
                                                 SharedRecord record, std::uint8_t role) {
  auto config = node_config(*state);
  // Read now because `config` is moved into the node's start below.
  const bool loopback = config.ipv4[0] == 127;
  const auto parts = state->online().parts();
  const auto& clock = state->config().clock;

  std::optional<Library> library;
  if (auto open = state->library()) library = std::move(*open);
  // Loaded before the node starts, so the first session to reach the replica handler meets the
  // saved moves and registry.
  if (library) {
    parts.files->load_moves(state->moves(), *library);
    // The phones' saved state comes with the library (`set_library`).
    parts.files->load_mirrors(*library, static_cast<std::uint64_t>(state->now_ms()));
  }
  const auto wake = photos_wake(state, parts);
  const auto ex = co_await boost::asio::this_coro::executor;
  auto handlers = role_handlers(state, parts, library, record, keys, role, wake, ex);

  auto started =
      co_await Node::start_with(std::move(config), std::move(handlers), keys, record, clock);
  if (!started) {
    qor_applog::warn(kStartTarget, kStartFailed,
                     {qor_applog::text("error", started.error().message())});
    co_return;
  }
  Node node = std::move(*started);

  if (role == kPhotoHome && library) {
    auto observer =
        std::make_shared<const std::function<void(const DropNote&)>>([wake](const DropNote& note) {
          // A drop whose photo was held already brings nothing new, so it wakes nothing.
          if (note.kind == DropNote::Kind::stored && wake) wake();
        });
    node.set_drop_handler(parts.handlers->drop_receiver(*library, clock, keys, observer));
  }

  auto advertise = [&]() -> std::optional<qor_net::sdmdns::MdnsAdvertiser> {
    // A loopback node is for this computer alone.
    if (loopback) return std::nullopt;
    const auto bound = parts.bound_addrs ? parts.bound_addrs(node) : node.bound_addrs();
    qor_net::sdmdns::MdnsAdvertiseConfig mc;
    mc.addrs = node.announce_addrs();
    mc.clock = clock;
    mc.family = node.ctx()->family;
    mc.device = node.ctx()->device;
    mc.port = announced_port(bound);
    // The record numbers its roles one above the node's: role 1 here is announced as 2.
    mc.role = static_cast<qor_record::state::Role>(role + 1);
    if (parts.mdns) return parts.mdns(std::move(mc));
    return qor_net::sdmdns::MdnsAdvertiser::start(std::move(mc), true);
  };
  std::optional<qor_net::sdmdns::MdnsAdvertiser> mdns = advertise();

  if (library) prepare_library(*library, node, role);

  spawn_pairing_watch(ex, state, node.watch_pairing());
  // Asking for the next flag also ends the watch of the node before this one, so a restart does
  // not leave two watches on the record.
  spawn_record_watch(ex, state, record.subscribe(), state->online().next_record_watch());

  if (library) {
    // The saved addresses and counters must be in the node before the loops start, or the path
    // ledger's loop would begin from a ledger without them.
    if (auto book = parts.files->load_addresses(*library)) node.set_address_book(std::move(*book));
    if (auto ledger = parts.files->load_path_ledger(*library)) node.set_path_ledger(*ledger);
    start_role_loops(state, parts, node, *library, role, wake, ex);
  }

  auto installed = std::make_shared<Installed>(Installed{node, std::move(mdns)});
  // A quit may have come while the node was starting. The state then holds no reference to this
  // node, so it has to be closed here, after its loops and watches were already started.
  if (auto refused = state->install_node(std::move(installed))) {
    qor_applog::info(kStartTarget, kStartAfterQuit, {});
    auto closing = close_node(std::move(refused), kCloseAfterQuit);
    (void)co_await std::move(closing);
  }
}

// Withdraws the announcement first, then shuts the node down. The limit covers only the shutdown,
// not the advertiser's release. A null node counts as closed and gives true.
boost::asio::awaitable<bool> close_node(std::shared_ptr<Installed> node,
                                        std::chrono::nanoseconds within) {
  if (node && node->mdns) {
    auto mdns =
        std::make_shared<std::optional<qor_net::sdmdns::MdnsAdvertiser>>(std::move(node->mdns));
    // A moved-from optional still counts as holding a value, so it is emptied explicitly; the
    // advertiser now belongs to the job alone.
    node->mdns.reset();
    // A named job: g++ 12 destroys a braced temporary in a co_await
    // expression twice, which would drop the advertiser's count twice.
    auto release = [mdns] { mdns->reset(); };
    (void)co_await qor_async::run_blocking(std::move(release));
  }
  if (!node) co_return true;
  // The port is read before the shutdown begins, and is 0 if the node has no bound address.
  qor_net::relay::clear_forced(node->node.ctx()->device, announced_port(node->node.bound_addrs()));
  auto shut = node->node.shutdown_within(within);
  co_return co_await std::move(shut);
}

}  // namespace qor_state::online
