/*
 * Keeps one shared state behind a mutex and mirrors its move to move.json. load fills the state
 * from the file, target_joined starts a move, the observer's events advance `copied` and finally
 * trigger leave, and leave stamps `done_ms`. A move counts as running while a file is held without
 * `done_ms`, and most decisions here rest on that test. The parser and writer are a pair: text
 * written from a parsed file must parse back to an equal value.
 */
#include "qor/roles/move/moves.hpp"

#include <limits>
#include <utility>

#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/files/read_whole.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/record/formats/body.hpp"

namespace qor_roles::move {

namespace {

// The one full-copy scope: fetching back (5) or a Viewer's passes pull
// only part of the library and never end a move.
constexpr std::uint64_t kFullCopyScope = 1;

using nlohmann::json;
namespace ev = qor_transfer::replica::event;

std::filesystem::path file_of(const Library& library) { return library.paths().root / kMoveFile; }

// None when no library was loaded, when it is closed, or when the weak handle no longer upgrades;
// callers then skip the disk work.
std::optional<Library> open_library(const Inner& inner) {
  if (!inner.library || inner.library->is_closed()) return std::nullopt;
  return inner.library->upgrade();
}

bool running(const Inner& inner) { return inner.file && !inner.file->done_ms; }

// The stored text is parsed anew on each call. A finished move has no target, so late events from
// the new computer match nothing.
std::optional<DeviceId> target_of(const Inner& inner) {
  if (!running(inner) || !inner.file->target) return std::nullopt;
  auto id = DeviceId::from_str(*inner.file->target);
  if (!id) return std::nullopt;
  return *id;
}

json text_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// An optional text of the file: missing and null are none.
std::expected<std::optional<std::string>, std::string> optional_text(const json& obj,
                                                                     std::string_view key) {
  const auto it = obj.find(key);
  // The outer expected tells a wrong type from an acceptable value; the inner optional tells
  // absent from present.
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(std::string(key) + " is not a text");
  return it->get<std::string>();
}

std::expected<std::optional<std::uint64_t>, std::string> optional_ms(const json& obj,
                                                                     std::string_view key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  // A negative number, a fraction, or an integer too large for 64 bits (which the JSON library
  // reads as floating point) is refused here.
  if (!it->is_number_unsigned()) return std::unexpected(std::string(key) + " is not a time");
  return it->get<std::uint64_t>();
}

}  // namespace

std::string move_file_text(const MoveFile& file) {
  // ordered_json keeps the insertion order; the plain json type would sort the keys by name.
  nlohmann::ordered_json out;
  out["v"] = file.v;
  if (file.target) out["target"] = *file.target;
  if (file.target_name) out["target_name"] = *file.target_name;
  out["started_ms"] = file.started_ms;
  if (file.done_ms) out["done_ms"] = *file.done_ms;
  // Names come from another computer: bytes that are no UTF-8 are written
  // as replacement characters rather than failing the write.
  std::string text = out.dump(2, ' ', false, json::error_handler_t::replace);
  text.push_back('\n');
  return text;
}

std::expected<MoveFile, std::string> parse_move_file(std::string_view text) {
  // With exceptions switched off, malformed text yields a discarded value, tested next, instead of
  // a throw.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected("not JSON");
  if (!doc.is_object()) return std::unexpected("not a JSON object");
  const auto v = doc.find("v");
  if (v == doc.end()) return std::unexpected("no version");
  // The type is tested before the value is read, so 1.0, "1" and -1 are all refused rather than
  // converted.
  if (!v->is_number_unsigned() || v->get<std::uint64_t>() != 1) {
    return std::unexpected("not version 1");
  }
  MoveFile file;
  const auto started = optional_ms(doc, "started_ms");
  if (!started) return std::unexpected(started.error());
  // optional_ms accepts a missing or null value, but the start time is required, so that case is
  // refused separately.
  if (!*started) return std::unexpected("no started_ms");
  file.started_ms = **started;
  auto target = optional_text(doc, "target");
  if (!target) return std::unexpected(target.error());
  file.target = std::move(*target);
  auto name = optional_text(doc, "target_name");
  if (!name) return std::unexpected(name.error());
  file.target_name = std::move(*name);
  const auto done = optional_ms(doc, "done_ms");
  if (!done) return std::unexpected(done.error());
  file.done_ms = *done;
  // A finished move keeps its file whatever it names: this computer has
  // left the family either way.
  if (!file.done_ms && file.target && !DeviceId::from_str(*file.target)) {
    return std::unexpected("target is no device id");
  }
  return file;
}

struct Moves::Shared {
  // A holder that failed while holding it left `inner` as it was; the next
  // holder goes on with it.
  std::mutex mu;
  Inner inner;
};

// Copying a Moves copies only this pointer, so all copies see the same mutex and state.
Moves::Moves() : shared_(std::make_shared<Shared>()) {}

// The mutex stays held as long as the returned object lives; in `lock()->x` that is until the end
// of the full expression. It is not recursive: calling another locking method while holding a
// Locked would deadlock.
Moves::Locked Moves::lock() const { return Locked(std::unique_lock(shared_->mu), &shared_->inner); }

void Moves::load(const Library& library) const {
  std::optional<MoveFile> read;
  const auto path = file_of(library);
  std::error_code ec;
  // symlink_status does not follow links, so a link pointing nowhere still counts as present and
  // goes on to the read below.
  const bool there = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  if (there) {
    const auto bytes = qor_files::read_whole(path);
    std::expected<MoveFile, std::string> parsed = std::unexpected("the file cannot be read");
    if (bytes) {
      parsed = parse_move_file(
          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }
    if (parsed) {
      read = std::move(*parsed);
    } else {
      // A move forgotten this way would otherwise go unseen.
      qor_applog::warn(kMovingLog, kMoveUnreadable, {qor_applog::text("error", parsed.error())});
    }
  }
  auto locked = lock();
  locked->library = library.downgrade();
  // Assigned even when nothing was read, so a move held from before does not survive a load.
  locked->file = std::move(read);
}

// Taking a Locked makes the caller prove that it holds the mutex, and avoids locking a second
// time.
void Moves::save(const Locked& locked) {
  const Inner& inner = *locked;
  if (!inner.file) return;
  const auto library = open_library(inner);
  if (!library) return;
  if (auto written =
          library->safe_fs().write_replace(file_of(*library), move_file_text(*inner.file));
      !written) {
    qor_applog::warn(kMovingLog, kMoveNotWritten,
                     {qor_applog::display("error", written.error().message())});
  }
}

void Moves::target_joined(const DeviceId& target, std::optional<std::string> name,
                          std::uint64_t started_ms) const {
  auto locked = lock();
  // A fresh MoveFile has no `done_ms`, so joining after a finished move makes a running one again.
  MoveFile file;
  file.target = target.text();
  file.target_name = std::move(name);
  file.started_ms = started_ms;
  locked->file = std::move(file);
  locked->copied = 0;
  save(locked);
}

std::optional<DeviceId> Moves::target() const { return target_of(*lock()); }

qor_transfer::replica::ReplicaObserver Moves::observer(
    std::shared_ptr<qor_api::events::EventBus> bus, qor_clock::SharedClock clock,
    std::shared_ptr<const qor_record::crypto::Signer> keys, qor_net::shared::SharedRecord record,
    std::optional<qor_async::asio::any_io_executor> runtime) const {
  // The callback keeps its own copy, and with it the shared state, alive for as long as the
  // observer exists.
  auto self = *this;
  return std::make_shared<const std::function<void(const qor_transfer::replica::ReplicaEvent&)>>(
      [self, bus = std::move(bus), clock = std::move(clock), keys = std::move(keys),
       record = std::move(record),
       runtime = std::move(runtime)](const qor_transfer::replica::ReplicaEvent& event) {
        if (const auto* stored = std::get_if<ev::Stored>(&event)) {
          {
            auto locked = self.lock();
            // With no running move the target is none, which differs from every peer, so the event
            // is dropped.
            if (target_of(*locked) != stored->peer) return;
            // Assigned, not added: the event carries the session's count so far, and a new session
            // may start lower.
            locked->copied = stored->originals;
          }
          // Published after the inner block has released the mutex.
          if (bus) publish_move(*bus, *clock, "copying");
          return;
        }
        const auto* end = std::get_if<ev::PassEnded>(&event);
        // Each condition can rule out the end of the move: another event type, a partial scope,
        // photos not confirmed held, or a pass incomplete by its own word.
        if (!end || end->scope != kFullCopyScope || !end->checked || !end->pass_end.complete) {
          return;
        }
        if (self.target() != end->peer) return;
        // The task owns copies of everything it uses, since on the pool it may run after this
        // callback has returned.
        auto leaving = [self, bus, clock, keys, record] {
          self.leave(*keys, record, bus.get(), *clock);
        };
        if (runtime) {
          qor_async::blocking_pool_of(*runtime).submit(std::move(leaving));
        } else {
          leaving();
        }
      });
}

// Works in three stages: claim the removal under the mutex, read and append to the record without
// it, then take it again to store the outcome. `leaving` covers the gap in the middle, when
// another complete pass could otherwise start a second removal.
void Moves::leave(const qor_record::crypto::Signer& keys,
                  const qor_net::shared::SharedRecord& record, qor_api::events::EventBus* bus,
                  const qor_clock::Clock& clock) const {
  {
    auto locked = lock();
    // A move cancelled meanwhile, or a removal already on its way.
    if (!running(*locked) || locked->leaving) return;
    locked->leaving = true;
  }
  const DeviceId me{keys.public_key()};
  const std::uint64_t seq =
      record.read([&](const auto& r) { return qor_net::family::highest_seq(r, me); });
  qor_record::body::DeviceRemoved removal;
  removal.device = me;
  removal.reason = kReplaced;
  removal.cut_seq = seq;
  auto appended = record.append(keys, {removal.item()}, clock);

  {
    auto locked = lock();
    // Cleared on both outcomes. After a refusal this allows another attempt; after a success
    // `done_ms` stops further ones.
    locked->leaving = false;
    if (!appended) {
      qor_applog::warn(kMovingLog, kRemovalNotWritten,
                       {qor_applog::display("error", appended.error().message())});
      return;
    }
    if (locked->file) {
      // Stamped only once the append has succeeded, so a refused removal leaves the move running.
      locked->file->done_ms = clock.wall_ms();
      save(locked);
    }
  }
  qor_applog::info(kMovingLog, kMovedAway, {});
  if (bus) publish_move(*bus, clock, "done");
}

void Moves::set_pairing_id(std::uint64_t id) const { lock()->pairing_id = id; }

void Moves::cancel() const {
  auto locked = lock();
  locked->pairing_id.reset();
  // A finished move stays with its file; only the pairing is forgotten then.
  if (!running(*locked)) return;
  locked->file.reset();
  locked->copied = 0;
  // A file left behind is read back at the next start; the state here
  // says "none" either way.
  if (const auto library = open_library(*locked)) {
    (void)library->safe_fs().remove_file(file_of(*library));
  }
}

// Resets memory only: move.json stays on disk, and with the library handle gone save writes
// nothing until the next load or similar assignment.
void Moves::clear() const { *lock() = Inner{}; }

bool Moves::moved_away() const {
  const auto locked = lock();
  return locked->file && locked->file->done_ms.has_value();
}

std::optional<std::uint64_t> Moves::pairing_id() const { return lock()->pairing_id; }

bool Moves::in_flight(bool pulls) const {
  const auto locked = lock();
  if (running(*locked)) return true;
  // The pairing counts only while no move is held; a finished move with an old pairing id is not
  // in flight.
  if (!locked->file && locked->pairing_id) return true;
  if (!pulls) return false;
  for (const auto& [id, pull] : locked->pulls) {
    // An entry whose state is still empty does not count.
    if (pull.state == "copying" || pull.state == "waiting") return true;
  }
  return false;
}

json Moves::move_json() const {
  const auto locked = lock();
  // A held move takes precedence over the pairing, whose id may still be set.
  if (const auto& file = locked->file) {
    return {{"state", file->done_ms ? "done" : "copying"},
            {"to_id", text_or_null(file->target)},
            {"to_name", text_or_null(file->target_name)},
            {"started_ms", file->started_ms},
            {"done_ms", file->done_ms ? json(*file->done_ms) : json(nullptr)},
            {"copied", locked->copied}};
  }
  if (locked->pairing_id) {
    return {{"state", "waiting"}, {"pairing_id", pairing_text(*locked->pairing_id)}};
  }
  return {{"state", "none"}};
}

json Moves::pulls_json() const {
  // Works on a copy, so the JSON is built without holding the mutex.
  const auto copy = pulls();
  auto out = json::array();
  for (const auto& [id, pull] : copy) {
    const PullReport& r = pull.report;
    // An unsigned sum that wraps is smaller than either operand: with already_here at the maximum
    // and copied 2 it would be 1, so the maximum is reported instead.
    const std::uint64_t here = r.already_here + r.copied < r.already_here
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : r.already_here + r.copied;
    out.push_back({{"from_id", id.text()},
                   {"from_name", pull.name},
                   {"state", pull.state},
                   {"photos", r.asked},
                   {"copied", here},
                   {"bytes", r.asked_bytes},
                   {"copied_bytes", r.copied_bytes},
                   {"failed", r.failed}});
  }
  return out;
}

void Moves::set_pull(const DeviceId& home, const std::function<void(PullLive&)>& change) const {
  auto locked = lock();
  // `change` runs with the mutex held, so it must not call back into Moves. Indexing creates the
  // entry when the home is new.
  change(locked->pulls[home]);
}

std::map<DeviceId, PullLive, ByText> Moves::pulls() const { return lock()->pulls; }

void publish_move(qor_api::events::EventBus& bus, const qor_clock::Clock& clock,
                  std::string_view state) {
  bus.publish(kMoveChanged, now_i64(clock), {{"state", state}});
}

std::int64_t now_i64(const qor_clock::Clock& clock) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t ms = clock.wall_ms();
  // Without the cap, a larger value would turn negative in the signed type.
  return static_cast<std::int64_t>(ms > kMax ? kMax : ms);
}

std::string pairing_text(std::uint64_t id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  // Takes the lowest four bits each turn and puts the digit in front: 47 gives "f", then "2f", so
  // "pr_2f". The test comes last so that 0 still yields one digit, "pr_0".
  do {
    digits.insert(digits.begin(), kHex[id & 0xfU]);
    id >>= 4U;
  } while (id != 0);
  return "pr_" + digits;
}

}  // namespace qor_roles::move
