// The handlers, role loops and role files the engine's node runs with:
// the phones' backups ("backup"), carried on a Viewer into its carry
// folder ("carrier_backup"), their album service ("fetch"), diagnostic
// reports ("diag") and sealed drops ("drop_receiver"), the other
// computers' replica sessions ("replica"); the path ledger's task
// ("run_path_ledger"), the Mirror and Viewer role loops ("run_mirror",
// "run_viewer") and the Photo home's fetching back of its missing photos
// ("run_fetch_back"), carry pulls ("run_carry_pulls") and pulls from the
// family's other Photo homes ("run_pulls"), each on the runtime of its
// inputs; the files of the moves, the registry, the address book and the
// path counters. Each notes what it was asked in a `PartCalls`, which the
// tests read. The move of the Photo home role is the engine state's
// `Moves`, whose observer the replica handler feeds after the registry's
// and whose file "load_moves" reads. One `Mirrors` lives as long as the
// engine state: this computer's own pulls as a Mirror, and on a Photo home
// the registry of the computers pulling from it, which the replica
// handler's observer feeds and "load_mirrors" reads from its file;
// `own_mirrors` hands it to the page's calls, as `own_viewer` and
// `own_carriers` hand the Viewer's live state and the carry pulls'.
#include <functional>
#include <utility>
#include <variant>

#include "qor/api/events/bus.hpp"
#include "qor/async/task.hpp"
#include "qor/net/node_files/node_files.hpp"
#include "qor/roles/carry/carriers.hpp"
#include "qor/roles/carry/carry_pulls.hpp"
#include "qor/roles/mirror/fetch_back.hpp"
#include "qor/roles/mirror/mirror_loop.hpp"
#include "qor/roles/mirror/mirrors.hpp"
#include "qor/roles/mirror/roles.hpp"
#include "qor/roles/move/move_pulls.hpp"
#include "qor/roles/move/moves.hpp"
#include "qor/roles/viewer/live.hpp"
#include "qor/roles/viewer/node_viewer.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/family_fetch.hpp"
#include "qor/state/engine/online.hpp"
#include "qor/state/engine/own_carriers.hpp"
#include "qor/state/engine/own_mirrors.hpp"
#include "qor/state/engine/own_viewer.hpp"
#include "qor/transfer/backup/handler.hpp"
#include "qor/transfer/diag/diag.hpp"
#include "qor/transfer/drop_home/receiver.hpp"
#include "qor/transfer/replica/handler.hpp"

namespace qor_state::online {

namespace {

// What the node's start reads of a drop: a stored photo, or a photo held
// already (only its hash came to anything).
DropNote note_of(const qor_transfer::drop_home::DropEvent& event) {
  using qor_transfer::drop_home::DropEvent;
  if (std::holds_alternative<DropEvent::Stored>(event.value)) return {DropNote::Kind::stored};
  return {DropNote::Kind::hash_only};
}

qor_transfer::drop_home::DropObserver drop_events_to(DropObserver observer) {
  if (!observer) return nullptr;
  return std::make_shared<const std::function<void(const qor_transfer::drop_home::DropEvent&)>>(
      [observer = std::move(observer)](const qor_transfer::drop_home::DropEvent& event) {
        if (*observer) (*observer)(note_of(event));
      });
}

// The replica protocol counts roles from its own constants; the node's
// happen to share their numbers, which nothing here relies on.
std::uint8_t replica_role(std::uint8_t own_role) {
  namespace role = qor_transfer::replica::role;
  switch (own_role) {
    case kMirror: return role::mirror;
    case kViewer: return role::viewer;
    default: return role::photo_home;
  }
}

// What the node's start reads of a serving session's event: opening and
// closing count sessions for the sleep guard, the peer's pass-end flags
// alone keep nothing awake, everything else is photo data moving.
ReplicaNote note_of(const qor_transfer::replica::ReplicaEvent& event) {
  namespace e = qor_transfer::replica::event;
  using qor_transfer::sleep_guard::ReplicaSign;
  if (std::holds_alternative<e::Opened>(event)) return {ReplicaSign::opened, false};
  if (std::holds_alternative<e::Closed>(event)) return {ReplicaSign::closed, false};
  if (std::holds_alternative<e::PassEnded>(event)) return {ReplicaSign::flags_only, false};
  if (std::holds_alternative<e::CarryFreed>(event)) return {ReplicaSign::transfer, true};
  return {ReplicaSign::transfer, false};
}

qor_transfer::replica::ReplicaObserver replica_events_to(ReplicaObserver observer) {
  if (!observer) return nullptr;
  return std::make_shared<const std::function<void(const qor_transfer::replica::ReplicaEvent&)>>(
      [observer = std::move(observer)](const qor_transfer::replica::ReplicaEvent& event) {
        if (*observer) (*observer)(note_of(event));
      });
}

class EngineHandlers final : public HandlerMaker {
 public:
  EngineHandlers(std::shared_ptr<PartCalls> asked, qor_roles::mirror::Mirrors mirrors)
      : asked_(std::move(asked)), mirrors_(std::move(mirrors)) {}

  std::shared_ptr<SessionHandler> backup(BackupInputs in) override {
    asked_->note("backup");
    asked_->keep(in.observer);
    using qor_transfer::backup::BackupHandler;
    return std::make_shared<BackupHandler>(
        BackupHandler::make(std::move(in.library), std::move(in.clock))
            .with_observer(std::move(in.observer))
            .with_file_stall(in.file_stall));
  }
  // A Viewer takes the phones' backups into its library's carry folder
  // until a Photo home pulls them.
  std::shared_ptr<SessionHandler> carrier_backup(BackupInputs in) override {
    asked_->note("carrier_backup");
    asked_->keep(in.observer);
    using qor_transfer::backup::BackupHandler;
    auto carry = std::make_shared<const qor_transfer::backup::LibraryCarry>(in.library);
    return std::make_shared<BackupHandler>(
        BackupHandler::carrier(std::move(in.library), std::move(in.clock), std::move(carry))
            .with_observer(std::move(in.observer))
            .with_file_stall(in.file_stall));
  }
  std::shared_ptr<SessionHandler> replica(ReplicaInputs in) override {
    asked_->note("replica");
    asked_->keep(in);
    using qor_transfer::replica::ReplicaHandler;
    auto observer = replica_events_to(std::move(in.observer));
    // The Photo home keeps the registry of the computers pulling from it,
    // after the sleep guard has seen each event. Its saves and offline
    // checks run on the node's runtime, which only the observer holds: it
    // goes with the node, the registry stays with the engine.
    if (in.own_role == kPhotoHome && in.first_copy_record) {
      auto bus = in.bus ? std::move(in.bus) : std::make_shared<qor_api::events::EventBus>(in.clock);
      const auto registry = in.runtime ? mirrors_.on(*in.runtime) : mirrors_;
      // The move's observer hears each event after the registry; it ends
      // the move of this computer's role once the new computer holds the
      // library.
      qor_transfer::replica::ReplicaObserver move_observer;
      if (in.moves && in.keys) {
        move_observer =
            in.moves->observer(bus, in.clock, in.keys, *in.first_copy_record, in.runtime);
      }
      observer = after(std::move(observer),
                       registry.watch_sessions(std::move(bus), in.clock, *in.first_copy_record,
                                               in.library, std::move(move_observer)));
    }
    auto handler =
        ReplicaHandler(replica_role(in.own_role), std::move(in.library), std::move(in.clock))
            .with_observer(std::move(observer));
    if (in.path_probe) handler = handler.with_path_probe(mirrors_.path_probe());
    if (in.first_copy_record) {
      handler = handler.with_first_copy_check(
          qor_roles::mirror::first_copy_check(std::move(*in.first_copy_record)));
    }
    return std::make_shared<ReplicaHandler>(std::move(handler));
  }
  std::shared_ptr<SessionHandler> fetch(std::shared_ptr<EngineState> state,
                                        Library library) override {
    asked_->note("fetch");
    return family_fetch::fetch_handler(state, std::move(library));
  }
  std::shared_ptr<SessionHandler> diag(std::filesystem::path logs,
                                       qor_clock::SharedClock clock) override {
    asked_->note("diag");
    return std::make_shared<qor_transfer::diag::DiagnosticsHandler>(std::move(logs),
                                                                    std::move(clock));
  }
  std::shared_ptr<DropHandler> drop_receiver(Library library, qor_clock::SharedClock clock,
                                             qor_crypto::device::SharedDeviceKeys keys,
                                             DropObserver observer) override {
    asked_->note("drop_receiver");
    asked_->keep(observer);
    using qor_transfer::drop_home::DropReceiver;
    return std::make_shared<DropReceiver>(
        DropReceiver::make(std::move(library), std::move(clock), std::move(keys))
            .with_observer(drop_events_to(std::move(observer))));
  }

 private:
  // Each replica event to `first`, then to `second`.
  static qor_transfer::replica::ReplicaObserver after(
      qor_transfer::replica::ReplicaObserver first, qor_transfer::replica::ReplicaObserver second) {
    if (!first) return second;
    return std::make_shared<const std::function<void(const qor_transfer::replica::ReplicaEvent&)>>(
        [first = std::move(first),
         second = std::move(second)](const qor_transfer::replica::ReplicaEvent& event) {
          if (*first) (*first)(event);
          if (*second) (*second)(event);
        });
  }

  std::shared_ptr<PartCalls> asked_;
  qor_roles::mirror::Mirrors mirrors_;
};

class EngineLoops final : public RoleLoops {
 public:
  EngineLoops(std::shared_ptr<PartCalls> asked, qor_roles::mirror::Mirrors mirrors)
      : asked_(std::move(asked)), mirrors_(std::move(mirrors)) {}
  void start(Loop loop, LoopInputs in) override {
    asked_->note(std::string(loop_name(loop)));
    if (loop == Loop::path_ledger) start_path_ledger(std::move(in));
    if (loop == Loop::mirror) start_mirror(std::move(in));
    if (loop == Loop::fetch_back) start_fetch_back(std::move(in));
    if (loop == Loop::viewer) start_viewer(std::move(in));
    if (loop == Loop::carry_pulls) start_carry_pulls(std::move(in));
    if (loop == Loop::pulls) start_pulls(std::move(in));
  }
  const qor_roles::mirror::Mirrors& mirrors() const { return mirrors_; }
  const qor_roles::viewer::ViewerLive& viewer() const { return viewer_; }
  const qor_roles::carry::Carriers& carriers() const { return carriers_; }

 private:
  // Without a page nobody listens; the loops publish all the same.
  static std::shared_ptr<qor_api::events::EventBus> bus_of(const EngineState& state) {
    if (auto bus = state.events()) return bus;
    return std::make_shared<qor_api::events::EventBus>(state.config().clock);
  }

  void start_mirror(LoopInputs in) const {
    if (!in.runtime || !in.state) return;
    qor_roles::mirror::MirrorEnv env{mirrors_, bus_of(*in.state), in.state->config().clock,
                                     in.state->sleep_guard()};
    qor_async::spawn(*in.runtime, qor_roles::mirror::run_mirror(std::move(in.library),
                                                                std::move(in.node), std::move(env)))
        .detach();
  }

  void start_viewer(LoopInputs in) const {
    if (!in.runtime || !in.state) return;
    // The loop keeps no engine state alive: it asks for the state at each
    // round and holds it only weakly.
    auto engine = [weak = std::weak_ptr<EngineState>(in.state)] {
      const auto state = weak.lock();
      return state ? state->viewer_rounds() : nullptr;
    };
    qor_roles::viewer::ViewerEnv env{viewer_, bus_of(*in.state), in.state->config().clock,
                                     std::move(engine), in.state->sleep_guard()};
    qor_async::spawn(*in.runtime, qor_roles::viewer::run_viewer(
                                      std::move(in.node), std::move(in.library), std::move(env)))
        .detach();
  }

  void start_carry_pulls(LoopInputs in) const {
    if (!in.runtime || !in.state) return;
    qor_roles::carry::CarryEnv env{carriers_, bus_of(*in.state), in.state->config().clock,
                                   std::move(in.photos_arrived), in.state->sleep_guard()};
    qor_async::spawn(*in.runtime, qor_roles::carry::run_carry_pulls(
                                      std::move(in.library), std::move(in.node), std::move(env)))
        .detach();
  }

  // The move pulls share the engine state's one `Moves`: the status and
  // the move answer read them from there.
  static void start_pulls(LoopInputs in) {
    if (!in.runtime || !in.state) return;
    qor_async::spawn(*in.runtime,
                     qor_roles::move::run_pulls(std::move(in.library), in.state->config().clock,
                                                std::move(in.node), in.state->moves(),
                                                bus_of(*in.state), in.state->sleep_guard()))
        .detach();
  }

  // Without it the day's counters reach the file only at quit or a node
  // restart, and a crash loses them.
  static void start_path_ledger(LoopInputs in) {
    if (!in.runtime || !in.state) return;
    const auto& config = in.state->config();
    qor_async::spawn(*in.runtime,
                     qor_net::node_files::run_path_ledger(std::move(in.node), std::move(in.library),
                                                          config.clock, config.path_ledger_tick))
        .detach();
  }

  static void start_fetch_back(LoopInputs in) {
    if (!in.runtime || !in.state) return;
    qor_async::spawn(*in.runtime,
                     qor_roles::mirror::run_fetch_back(std::move(in.library), std::move(in.node),
                                                       in.state->config().clock, bus_of(*in.state)))
        .detach();
  }

  std::shared_ptr<PartCalls> asked_;
  // This computer's own mirror pulls and, on a Photo home, the computers
  // pulling from it, as the page will read them.
  qor_roles::mirror::Mirrors mirrors_;
  // What this computer does as a Viewer, for the engine state's life.
  qor_roles::viewer::ViewerLive viewer_;
  // On a Photo home, its carry pulls from each Viewer.
  qor_roles::carry::Carriers carriers_;
};

class EngineFiles final : public RoleFiles {
 public:
  EngineFiles(std::shared_ptr<PartCalls> asked, qor_roles::mirror::Mirrors mirrors)
      : asked_(std::move(asked)), mirrors_(std::move(mirrors)) {}
  void load_moves(const qor_roles::move::Moves& moves, const Library& library) override {
    asked_->note("load_moves");
    moves.load(library);
  }
  void load_mirrors(const Library& library, std::uint64_t now_ms) override {
    asked_->note("load_mirrors");
    mirrors_.load(library, now_ms);
  }
  // The addresses and path counters are the node's own files in the
  // library: without them a computer started again knows no address of
  // its peers until they dial it, and a new Photo home could never reach
  // the old one to copy the library.
  std::optional<qor_net::addrbook::AddressBook> load_addresses(const Library& library) override {
    asked_->note("load_addresses");
    return qor_net::node_files::load_addresses(library);
  }
  std::optional<qor_net::pathcount::PathLedger> load_path_ledger(const Library& library) override {
    asked_->note("load_path_ledger");
    return qor_net::node_files::load_path_ledger(library);
  }
  void save_addresses(const Library& library, const Node& node) override {
    asked_->note("save_addresses");
    qor_net::node_files::save_addresses(library, node.address_book());
  }
  void save_path_ledger(const Library& library, const Node& node) override {
    asked_->note("save_path_ledger");
    qor_net::node_files::save_path_ledger(library, node.ctx()->ledger);
  }

 private:
  std::shared_ptr<PartCalls> asked_;
  qor_roles::mirror::Mirrors mirrors_;
};

}  // namespace

qor_transfer::sleep_guard::ReplicaSign sleep_sign(const ReplicaNote& note) { return note.sign; }

qor_roles::mirror::Mirrors own_mirrors(const EngineState& state) {
  const auto loops = state.online().parts().loops;
  if (const auto* noted = dynamic_cast<const EngineLoops*>(loops.get())) return noted->mirrors();
  return qor_roles::mirror::Mirrors{};
}

qor_roles::viewer::ViewerLive own_viewer(const EngineState& state) {
  const auto loops = state.online().parts().loops;
  if (const auto* noted = dynamic_cast<const EngineLoops*>(loops.get())) return noted->viewer();
  return qor_roles::viewer::ViewerLive{};
}

qor_roles::carry::Carriers own_carriers(const EngineState& state) {
  const auto loops = state.online().parts().loops;
  if (const auto* noted = dynamic_cast<const EngineLoops*>(loops.get())) return noted->carriers();
  return qor_roles::carry::Carriers{};
}

std::string_view loop_name(Loop loop) {
  switch (loop) {
    case Loop::path_ledger: return "run_path_ledger";
    case Loop::pulls: return "run_pulls";
    case Loop::carry_pulls: return "run_carry_pulls";
    case Loop::fetch_back: return "run_fetch_back";
    case Loop::viewer: return "run_viewer";
    case Loop::mirror: return "run_mirror";
  }
  return "run_path_ledger";
}

void PartCalls::note(std::string what) {
  std::lock_guard lock(mu_);
  asked_.push_back(std::move(what));
}

std::vector<std::string> PartCalls::take() {
  std::lock_guard lock(mu_);
  return std::exchange(asked_, {});
}

std::vector<std::string> PartCalls::seen() const {
  std::lock_guard lock(mu_);
  return asked_;
}

std::optional<PartCalls::ReplicaSeen> PartCalls::last_replica() const {
  std::lock_guard lock(mu_);
  return replica_;
}

qor_transfer::backup::BackupObserver PartCalls::last_backup_observer() const {
  std::lock_guard lock(mu_);
  return backup_;
}

DropObserver PartCalls::last_drop_observer() const {
  std::lock_guard lock(mu_);
  return drop_;
}

void PartCalls::keep(const ReplicaInputs& in) {
  std::lock_guard lock(mu_);
  replica_ = ReplicaSeen{in.own_role, in.path_probe, in.first_copy_record.has_value(), in.observer};
}

void PartCalls::keep(qor_transfer::backup::BackupObserver observer) {
  std::lock_guard lock(mu_);
  backup_ = std::move(observer);
}

void PartCalls::keep(DropObserver observer) {
  std::lock_guard lock(mu_);
  drop_ = std::move(observer);
}

OnlineParts online_parts(std::shared_ptr<PartCalls> asked) {
  if (!asked) asked = std::make_shared<PartCalls>();
  OnlineParts parts;
  // One for the engine state's life, shared by the handler that feeds its
  // registry, the loops that write this computer's own pulls and the files
  // that keep the registry between launches.
  const qor_roles::mirror::Mirrors mirrors;
  parts.handlers = std::make_shared<EngineHandlers>(asked, mirrors);
  parts.loops = std::make_shared<EngineLoops>(asked, mirrors);
  parts.files = std::make_shared<EngineFiles>(asked, mirrors);
  return parts;
}

}  // namespace qor_state::online
