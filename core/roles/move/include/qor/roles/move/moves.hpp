#pragma once
// The move of the Photo home role to a new computer, as this computer (the
// old Photo home) keeps it, and this Photo home's pulls from the family's
// other Photo homes.
//
// The old home opens a pairing for the move (`pairing_id`), the new
// computer joins as a second Photo home (`target_joined`, which writes
// move.json in the library's hidden folder), pulls the whole library, and
// once a full-copy pass it pulled ends with every listed photo confirmed
// held there, the observer of the replica sessions calls `leave`: this
// computer appends its own removal to the family record and the move is
// done. move.json keeps the move across restarts; `load` reads it back.
//
// Copies of `Moves` share one state for the engine's whole life. Every
// operation holds the one mutex for its whole duration, the write of
// move.json included, and never together with the family record's lock:
// `leave` reads the record, appends, and only then takes the mutex.
//
// Log lines go to the target "qor_api::moving".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor/api/events/bus.hpp"
#include "qor/async/asio.hpp"
#include "qor/clock/clock.hpp"
#include "qor/library/core/library.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/record/formats/signer.hpp"
#include "qor/transfer/replica/handler.hpp"
#include "qor/transfer/replica/pull.hpp"

namespace qor_roles::move {

using qor_library::core::Library;
using qor_record::ids::DeviceId;
using qor_transfer::replica::PullReport;

inline constexpr std::string_view kMovingLog = "qor_api::moving";
inline constexpr std::string_view kMoveFile = "move.json";
inline constexpr std::string_view kMoveChanged = "move.changed";
// The removal's reason: the computer was replaced, here by the new Photo
// home it handed its role to.
inline constexpr std::uint64_t kReplaced = 1;

inline constexpr std::string_view kMoveUnreadable =
    "move.json could not be read; the move it held is not shown";
inline constexpr std::string_view kMoveNotWritten = "move.json could not be written";
inline constexpr std::string_view kMovedAway = "moved: this computer left the family";
inline constexpr std::string_view kRemovalNotWritten =
    "the move's own removal could not be written; asked again at the next pass";

// The content of move.json.
struct MoveFile {
  std::uint64_t v = 1;
  std::optional<std::string> target;  // the new computer's device id text
  std::optional<std::string> target_name;
  std::uint64_t started_ms = 0;
  // Set once this computer's own removal is written: the move is over.
  std::optional<std::uint64_t> done_ms;

  bool operator==(const MoveFile&) const = default;
};

// The file's text: indented by two spaces, keys in the order above, the
// absent ones left out, one newline at the end.
std::string move_file_text(const MoveFile& file);
// The file read back; the reason it cannot be used otherwise. "v" must be
// the whole number 1 and "started_ms" an unsigned number; "target",
// "target_name" and "done_ms" may be missing or null; other keys are
// passed over. A running move whose "target" names no device could never
// end, and is refused too.
std::expected<MoveFile, std::string> parse_move_file(std::string_view text);

// One pull from another Photo home. A new entry has empty `name`, a report
// of zeros and no state until its first change.
struct PullLive {
  std::string name;
  PullReport report;
  std::string state;  // "copying", "done" or "waiting"

  bool operator==(const PullLive&) const = default;
};

// Device ids in the order of their text, as the family record lists them.
struct ByText {
  bool operator()(const DeviceId& a, const DeviceId& b) const { return a.text() < b.text(); }
};

struct Inner {
  std::optional<std::uint64_t> pairing_id;
  std::optional<MoveFile> file;
  std::optional<qor_library::core::WeakLibrary> library;
  // Photos the target reported stored in its current serving session.
  std::uint64_t copied = 0;
  std::map<DeviceId, PullLive, ByText> pulls;
  // A removal is being written: a second complete pass that ends meanwhile
  // must not write another.
  bool leaving = false;
};

class Moves {
 public:
  // The mutex held, and the state it guards.
  class Locked {
   public:
    Inner& operator*() const { return *inner_; }
    Inner* operator->() const { return inner_; }

   private:
    friend class Moves;
    Locked(std::unique_lock<std::mutex> lock, Inner* inner)
        : lock_(std::move(lock)), inner_(inner) {}
    std::unique_lock<std::mutex> lock_;
    Inner* inner_;
  };

  Moves();

  Locked lock() const;

  // Reads move.json of `library` (none when it is missing or cannot be
  // used; the second is logged) and keeps the library's weak handle for
  // later writes. The pairing, `copied` and the pulls stay as they are.
  void load(const Library& library) const;
  // Writes move.json from `file`; nothing without an open library or a
  // move. A failure is logged, the state keeps its values.
  static void save(const Locked& locked);

  // The new computer joined through the move's pairing: the copy begins.
  // An earlier move is replaced.
  void target_joined(const DeviceId& target, std::optional<std::string> name,
                     std::uint64_t started_ms) const;
  // The target while a move runs and names a device; otherwise none.
  std::optional<DeviceId> target() const;

  // The observer of the replica serving sessions: the target's stored
  // photos update `copied` and publish "move.changed" {"state":
  // "copying"}; the end of one of its full-copy passes, complete by its own
  // word and held by the serving side's judgement, calls `leave`. With a
  // runtime, `leave` runs on its blocking pool (it writes the record and
  // move.json), else at once.
  qor_transfer::replica::ReplicaObserver observer(
      std::shared_ptr<qor_api::events::EventBus> bus, qor_clock::SharedClock clock,
      std::shared_ptr<const qor_record::crypto::Signer> keys, qor_net::shared::SharedRecord record,
      std::optional<qor_async::asio::any_io_executor> runtime = std::nullopt) const;
  // Writes this computer's own removal and marks the move done, while a
  // move runs and no other removal is being written; a refused append is
  // logged and changes nothing, so the next complete pass asks again.
  void leave(const qor_record::crypto::Signer& keys, const qor_net::shared::SharedRecord& record,
             qor_api::events::EventBus* bus, const qor_clock::Clock& clock) const;

  void set_pairing_id(std::uint64_t id) const;
  // Forgets the pairing; a move that is not done is dropped with its file.
  void cancel() const;
  // Everything back to a new engine's: no pairing, move, library or pulls.
  void clear() const;

  bool moved_away() const;
  std::optional<std::uint64_t> pairing_id() const;
  // A move waits for its computer or copies, or (with `pulls`) a pull from
  // another home is not done.
  bool in_flight(bool pulls = true) const;

  // {"state": "none"}, {"state": "waiting", "pairing_id"}, or the move
  // with "to_id", "to_name", "started_ms", "done_ms" and "copied".
  nlohmann::json move_json() const;
  // One object per pull, in device-id order.
  nlohmann::json pulls_json() const;
  // Changes the pull's entry, made first when missing, under the lock.
  void set_pull(const DeviceId& home, const std::function<void(PullLive&)>& change) const;
  // A copy of every pull.
  std::map<DeviceId, PullLive, ByText> pulls() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// "move.changed" with {"state": state} at the clock's wall time.
void publish_move(qor_api::events::EventBus& bus, const qor_clock::Clock& clock,
                  std::string_view state);
// The clock's wall-clock ms, capped at the largest signed 64-bit value.
std::int64_t now_i64(const qor_clock::Clock& clock);
// "pr_" and the id in lower-case hex without leading zeros.
std::string pairing_text(std::uint64_t id);

}  // namespace qor_roles::move
