#pragma once
// The cameras and memory cards attached to this computer right now: one
// record per mounted volume with a DCIM folder, from its attach until it is
// unplugged, dismissed or replaced by a new attach of the same volume.
//
// `Hub` holds the records and makes every change of stage; it knows no
// lock, no thread and no event. The engine state keeps it behind the
// camera lock and publishes "camera.changed" after releasing that lock,
// with the id each change answers.
//
// Also here: what the family record knows of cameras (its sources, their
// name pairs, persons), read from the folded state, so that the look and
// the import read it the same way.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/album/rows/row.hpp"
#include "qor/api/errors/api_error.hpp"
#include "qor/media/camera/identity.hpp"
#include "qor/media/camera/import.hpp"
#include "qor/media/camera/memory.hpp"
#include "qor/media/camera/storage.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/record/formats/signer.hpp"
#include "qor/state/engine/system_open.hpp"

namespace qor_record::state {
class State;
}

namespace qor_state::camera {

using qor_media::camera::CameraPlan;
using qor_media::camera::CameraStorage;
using qor_media::camera::CardItem;
using qor_media::camera::Identity;
using qor_media::camera::NamePair;
using qor_media::camera::Progress;
using qor_record::ids::PersonId;
using qor_record::ids::SourceId;

using SharedStorage = std::shared_ptr<const CameraStorage>;
using Flag = std::shared_ptr<std::atomic<bool>>;

// Samples older than this, but the newest of them, are let go.
inline constexpr std::uint64_t kSpeedWindowMs = 65'000;

struct SpeedTrack {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> samples;  // (wall ms, bytes moved)
  std::uint64_t last_change_ms = 0;
  std::uint64_t last_done = 0;

  static SpeedTrack make(std::uint64_t now_ms);

  // Bytes moved by `t_ms`: between two samples on the straight line
  // through them (the product exact, rounded down); before the first
  // sample its bytes, after the last the last's.
  std::uint64_t value_at(std::uint64_t t_ms) const;
  // Bytes per second over the last `window_s` seconds, reaching no further
  // back than `since_ms`; 0 over no time at all.
  std::uint64_t average(std::uint64_t now_ms, std::uint64_t window_s, std::int64_t since_ms) const;
  // Bytes moved in each of the 60 seconds up to `now_ms`, the oldest first.
  std::array<std::uint64_t, 60> series(std::uint64_t now_ms) const;
};

// The seconds a running import still needs at the 30-second average, once
// it has run 10 s, moved 64 MiB and goes at 100 KiB/s or more; none before
// that, and none for more than a day.
std::optional<std::uint64_t> seconds_left(std::uint64_t now_ms, std::int64_t started_ms,
                                          const Progress& progress, std::uint64_t average_30s);

// The answer to "whose camera is this?".
struct CameraAnswer {
  std::string person;  // a PersonId's text, or "family"
  bool remember = false;
  bool leave_out_junk = false;
};

namespace stage {
struct Reading {};
struct Asking {};
struct Starting {};
struct Running {
  SpeedTrack track;
  Progress progress;
  std::int64_t started_ms = 0;
};
struct Done {
  std::optional<std::pair<std::string, std::string>> album;  // (id, name)
  std::uint64_t items = 0;
  std::uint64_t photos = 0;
  std::uint64_t videos = 0;
  std::uint64_t unreadable = 0;
};
struct NothingNew {};
struct NoSpace {
  std::uint64_t needed_bytes = 0;
  std::uint64_t short_by_bytes = 0;
  std::uint64_t safe = 0;
  std::uint64_t planned = 0;
};
struct Disconnected {
  std::uint64_t safe = 0;
  std::uint64_t planned = 0;
};
struct Stalled {
  std::uint64_t safe = 0;
  std::uint64_t planned = 0;
};
struct Ignored {};
}  // namespace stage

// In this order; the index is the stage's number.
using Stage = std::variant<stage::Reading, stage::Asking, stage::Starting, stage::Running,
                           stage::Done, stage::NothingNew, stage::NoSpace, stage::Disconnected,
                           stage::Stalled, stage::Ignored>;

// The word the camera list shows: "reading", "ask", "running", "done",
// "nothing_new", "no_space", "disconnected" (also for a stalled one); none
// for `Ignored`, which is not listed.
std::optional<std::string_view> stage_word(const Stage& stage);

template <class S>
bool is(const Stage& stage) {
  return std::holds_alternative<S>(stage);
}

struct Conn {
  std::string id;
  std::string connection;
  CameraPlan plan;
  std::optional<Identity> identity;
  std::optional<CameraAnswer> answer;
  Stage stage = stage::Reading{};
  SharedStorage storage;
  std::shared_ptr<const std::vector<CardItem>> items;
  Flag stop;
  Flag finished;
  std::uint64_t generation = 1;
  bool dismissed = false;
  std::optional<SourceId> source;
  std::optional<PersonId> person;
  bool automatic = false;  // `auto`
  bool gone = false;
};

// A change `camera_set` makes: the only one is the look's `Ignored`.
enum class Change : std::uint8_t { Ignored };

// What the look found, written into a record still `Reading`.
struct Looked {
  std::shared_ptr<const std::vector<CardItem>> items;
  Identity identity;
  std::optional<SourceId> source;
  std::optional<PersonId> person;
  bool automatic = false;
  CameraPlan plan;
};

// How an import run ended, as the record takes it.
struct RunEnd {
  enum class How : std::uint8_t {
    Done,          // ended normally
    Stopped,       // stopped by request; `plan` is the plan made again
    Failed,        // ended with an error
    Disconnected,  // the card went away
    Stalled,       // the card stopped answering
    DiskFull,      // the disk filled up
  } how = How::Done;
  std::uint64_t safe = 0;
  std::uint64_t planned = 0;
  stage::Done done;
  CameraPlan plan;
  std::uint64_t needed_bytes = 0;
  std::uint64_t short_by_bytes = 0;
};

// What the import's set-up copies out of a record when it accepts an
// answer, so that the rest of the set-up runs without the camera lock.
struct Claim {
  std::string connection;
  CameraAnswer answer;
  std::optional<Identity> identity;
  Stage before;  // `Asking` or `NoSpace`, put back when the set-up fails
  SharedStorage storage;
  std::shared_ptr<const std::vector<CardItem>> items;
  Flag stop;
  Flag finished;
  std::optional<SourceId> source;
  std::optional<PersonId> person;
  bool automatic = false;
  std::uint64_t generation = 1;
};

// The answer a request body gives: "person_id" as text (the text "family"
// included), else "family": true; with "remember" (default true) and
// "leave_out_junk" (default false) read only then. None when the body
// names no person, whatever else it holds.
std::optional<CameraAnswer> answer_of(const nlohmann::json& body);

// Whether the import run applies a progress report now: 250 ms after the
// last applied one, and always the report that reaches the plan's end.
bool progress_due(std::uint64_t now_ms, std::uint64_t last_applied_ms, const Progress& report);

// The bytes the items at `fresh[from..]` still need (a position past the
// end of `items` adds nothing).
std::uint64_t bytes_from(const std::vector<CardItem>& items, const std::vector<std::size_t>& fresh,
                         std::uint64_t from);

// The album the new photos landed in: of the rows holding any of
// `hashes`, the one holding most, a later row winning a tie.
std::optional<std::pair<std::string, std::string>> camera_album_of(
    std::span<const qor_album::rows::AlbumRow> rows,
    std::span<const qor_record::ids::Hash32> hashes);

// A time's UTC year (at least four digits) and month (two digits), days
// counted with floor division so that times before 1970 fall right.
std::pair<std::string, std::string> year_month_of(std::int64_t ms);

// The folder that shows a camera's photos: its person's camera folder, or
// the library's folder when several people's folders hold them; 409 when
// no person has one. Repeated persons count once.
std::expected<FolderTarget, qor_api::errors::ApiError> camera_target_of(
    std::span<const PersonId> persons, const SourceId& camera);

// What a new attach asks of its caller: the look to start.
struct Attached {
  std::string id;
  Flag stop;
};

class Hub {
 public:
  using Prompt = std::shared_ptr<const std::function<void()>>;

  const std::vector<Conn>& conns() const { return conns_; }
  const std::vector<std::pair<std::string, Flag>>& running() const { return running_; }
  // Drops the entries whose import has finished; whether an import on
  // `connection` still runs.
  bool still_running(std::string_view connection);
  Conn* find(std::string_view id);
  const Conn* find(std::string_view id) const;

  // None when the volume is already being handled.
  std::optional<Attached> attach(SharedStorage storage, const std::string& connection);
  // The id of the record it touched, if any.
  std::optional<std::string> detach(std::string_view connection);
  void drop(std::string_view id);
  // `Ignored` for the record of this id and generation; whether one matched.
  bool ignore(std::string_view id, std::uint64_t generation);
  std::expected<void, qor_api::errors::ApiError> dismiss(std::string_view id);
  // Sets every record's stop flag (the engine is going away).
  void stop_all();

  // The look's result, for a record of this id and generation.
  bool look_done(std::string_view id, std::uint64_t generation, Looked looked);

  // The import's steps. `accept`: an answer for a record `Asking` or
  // `NoSpace`; the stage it had, for `set_up_failed`.
  std::optional<Stage> accept(std::string_view id, CameraAnswer answer);
  struct SetUp {
    std::optional<SourceId> source;
    std::optional<PersonId> person;
    bool automatic = false;
    CameraPlan plan;
    std::uint64_t free_bytes = 0;
    std::uint64_t now_ms = 0;
  };
  // The new generation when the record was `Starting`.
  std::optional<std::uint64_t> set_up(std::string_view id, SetUp setup);
  void set_up_failed(std::string_view id, const Stage& saved);
  // Whether id and generation matched (the event is due).
  bool progress(std::string_view id, std::uint64_t generation, const Progress& report,
                std::uint64_t now_ms);
  bool ended(std::string_view id, std::uint64_t generation, const RunEnd& end);

  void set_prompt(std::function<void()> prompt);
  Prompt prompt() const { return prompt_; }

 private:
  std::vector<Conn> conns_;
  std::vector<std::pair<std::string, Flag>> running_;
  std::uint64_t next_id_ = 0;
  Prompt prompt_;
};

// ---- what the family record knows of cameras

// A camera the family record knows.
struct KnownSource {
  bool automatic = false;  // `auto`
  SourceId source;
  PersonId person;
  friend bool operator==(const KnownSource&, const KnownSource&) = default;
};

// The source the identity names: the one strong match (an alias pair it
// shows, or the model and serial it was added with), else the one weak
// match (the source this computer remembered for its keys); none when
// two or more match alike. Removed sources and sources without a
// 16-byte person are never matched.
std::optional<KnownSource> known_source(const qor_record::state::State& state,
                                        const Identity& identity,
                                        const std::optional<SourceId>& remembered);
// The name pairs the record holds for a source: its "added" pair (with a
// serial) and its alias pairs.
std::vector<NamePair> known_pairs(const qor_record::state::State& state, const SourceId& source);
// Whether a pair loosely names another current source than `source`.
bool names_another_source(const qor_record::state::State& state, const SourceId& source,
                          const NamePair& pair);
std::optional<std::string> person_name_in(const qor_record::state::State& state,
                                          const PersonId& person);
// The first person, in key order, with a "person/{}/shared" key.
std::optional<PersonId> shared_person_in(const qor_record::state::State& state);

// A new source id from the system's random source; 500 "internal" when
// the source fails (an id is never made up).
std::expected<SourceId, qor_api::errors::ApiError> random_source_id();

// The camera threads of one engine: started by name, joined at the end.
// A thread that ends the engine state itself is let go instead of joined.
class Threads {
 public:
  Threads() = default;
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
  ~Threads() { join_all(); }

  // The system's error text when no thread could be started.
  std::expected<void, std::string> start(std::string name, std::function<void()> fn);
  void join_all();

 private:
  struct One {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mu_;
  std::vector<One> threads_;
};

// What the cameras need of the running peer node: the family record and
// this computer's signing keys.
struct NodeFamily {
  qor_net::shared::SharedRecord record;
  std::shared_ptr<const qor_record::crypto::Signer> signer;
};

}  // namespace qor_state::camera

namespace qor_state::online {
// 16 bytes of the system's random source, or 500 "internal".
std::expected<std::array<std::uint8_t, 16>, qor_api::errors::ApiError> random_bytes16();
std::expected<qor_record::ids::PersonId, qor_api::errors::ApiError> random_person_id();
}  // namespace qor_state::online
