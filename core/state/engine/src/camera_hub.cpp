/*
 * Keeps one record for each attached camera volume and moves it from stage to stage: attach makes
 * the record, look_done fills in what was found, accept and set_up turn an answer into a run, and
 * progress and ended take that run's reports. set_up raises the record's generation, and reports
 * carrying an older number are turned away. The stop and finished flags are shared with the
 * import's thread. Nothing here takes a lock, so callers hold their camera mutex around each call
 * and for as long as they use a record's pointer.
 */
#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "qor/state/engine/camera.hpp"

namespace qor_state::camera {
namespace {

Flag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

bool import_stage(const Stage& s) { return is<stage::Starting>(s) || is<stage::Running>(s); }
bool broken_stage(const Stage& s) { return is<stage::Disconnected>(s) || is<stage::Stalled>(s); }

// total_items stays, so a finished import still shows how much the card holds while the counts of
// new things read zero.
void empty_new(CameraPlan& plan) {
  plan.items.clear();
  plan.new_photos = 0;
  plan.new_videos = 0;
  plan.new_bytes = 0;
}

}  // namespace

SpeedTrack SpeedTrack::make(std::uint64_t now_ms) {
  SpeedTrack t;
  t.samples.emplace_back(now_ms, 0);
  t.last_change_ms = now_ms;
  return t;
}

// Goes by the position of the stage in the variant, so these numbers and the order of its
// alternatives must change together. A stage without a word is left out of cameras_json.
std::optional<std::string_view> stage_word(const Stage& s) {
  switch (s.index()) {
    case 0: return "reading";
    case 1: return "ask";
    case 2:
    case 3: return "running";
    case 4: return "done";
    case 5: return "nothing_new";
    case 6: return "no_space";
    case 7:
    case 8: return "disconnected";
    default: return std::nullopt;
  }
}

bool Hub::still_running(std::string_view connection) {
  // Finished imports are forgotten on each call, so the list holds only those whose flag is still
  // down.
  std::erase_if(running_, [](const auto& r) { return r.second->load(); });
  return std::ranges::any_of(running_, [&](const auto& r) { return r.first == connection; });
}

Conn* Hub::find(std::string_view id) {
  auto it = std::ranges::find(conns_, id, &Conn::id);
  return it == conns_.end() ? nullptr : &*it;
}

const Conn* Hub::find(std::string_view id) const {
  auto it = std::ranges::find(conns_, id, &Conn::id);
  return it == conns_.end() ? nullptr : &*it;
}

std::optional<Attached> Hub::attach(SharedStorage storage, const std::string& connection) {
  // An import still running for this volume goes on without a record: the
  // new attach takes the volume over, and a later import waits for it.
  auto taken = std::ranges::find_if(
      conns_, [&](const Conn& c) { return c.connection == connection && import_stage(c.stage); });
  if (taken != conns_.end()) {
    // The old thread is asked to end, and its finished flag moves to running_, where still_running
    // finds it after the record is gone.
    taken->stop->store(true);
    running_.emplace_back(taken->connection, taken->finished);
    conns_.erase(taken);
  }
  std::erase_if(conns_, [&](const Conn& c) {
    return c.connection == connection &&
           (broken_stage(c.stage) || (c.gone && !is<stage::Running>(c.stage)));
  });
  if (std::ranges::any_of(conns_, [&](const Conn& c) { return c.connection == connection; }))
    return std::nullopt;

  // Numbers only go up, so a late report for an erased record cannot reach the one that replaced
  // it.
  ++next_id_;
  Conn c;
  c.id = fmt::format("c{}", next_id_);
  c.connection = connection;
  c.storage = std::move(storage);
  c.items = std::make_shared<const std::vector<CardItem>>();
  c.stop = new_flag();
  c.finished = new_flag();
  Attached out{c.id, c.stop};
  conns_.push_back(std::move(c));
  return out;
}

// What happens depends on the stage. An importing record stays, marked gone, because its thread
// still has to report through ended; a broken one stays to show its outcome; any other is erased.
std::optional<std::string> Hub::detach(std::string_view connection) {
  auto it = std::ranges::find(conns_, connection, &Conn::connection);
  if (it == conns_.end()) return std::nullopt;
  std::string id = it->id;
  it->stop->store(true);
  if (import_stage(it->stage)) {
    it->gone = true;
  } else if (!broken_stage(it->stage)) {
    conns_.erase(it);
  }
  return id;
}

void Hub::drop(std::string_view id) {
  std::erase_if(conns_, [&](const Conn& c) { return c.id == id; });
}

bool Hub::ignore(std::string_view id, std::uint64_t generation) {
  Conn* c = find(id);
  if (c == nullptr || c->generation != generation) return false;
  c->stage = stage::Ignored{};
  return true;
}

std::expected<void, qor_api::errors::ApiError> Hub::dismiss(std::string_view id) {
  auto it = std::ranges::find(conns_, id, &Conn::id);
  if (it == conns_.end())
    return std::unexpected(qor_api::errors::ApiError::not_found("no such camera"));
  // While a camera is read or imported the call succeeds but changes nothing.
  if (is<stage::Reading>(it->stage) || import_stage(it->stage)) return {};
  if (broken_stage(it->stage)) {
    conns_.erase(it);
    return {};
  }
  it->dismissed = true;
  return {};
}

void Hub::stop_all() {
  for (auto& c : conns_) c.stop->store(true);
}

bool Hub::look_done(std::string_view id, std::uint64_t generation, Looked looked) {
  Conn* c = find(id);
  if (c == nullptr || c->generation != generation) return false;
  c->items = std::move(looked.items);
  c->identity = std::move(looked.identity);
  c->source = looked.source;
  c->person = looked.person;
  c->automatic = looked.automatic;
  c->plan = std::move(looked.plan);
  if (c->plan.items.empty()) {
    c->stage = stage::NothingNew{};
  } else {
    c->stage = stage::Asking{};
  }
  return true;
}

// Answers the stage the record had, so that set_up_failed can restore it whole, such as a NoSpace
// with its byte counts.
std::optional<Stage> Hub::accept(std::string_view id, CameraAnswer answer) {
  Conn* c = find(id);
  if (c == nullptr || !(is<stage::Asking>(c->stage) || is<stage::NoSpace>(c->stage)))
    return std::nullopt;
  Stage saved = c->stage;
  c->answer = std::move(answer);
  c->stage = stage::Starting{};
  return saved;
}

std::optional<std::uint64_t> Hub::set_up(std::string_view id, SetUp s) {
  Conn* c = find(id);
  if (c == nullptr || !is<stage::Starting>(c->stage)) return std::nullopt;
  c->source = s.source;
  c->person = s.person;
  c->automatic = s.automatic;
  c->plan = std::move(s.plan);
  // An earlier run of this record may have left the flag up, and the new run, which shares it,
  // would take that old request for its own.
  c->stop->store(false);
  ++c->generation;
  const std::uint64_t planned = c->plan.items.size();
  if (c->plan.items.empty()) {
    c->stage = stage::NothingNew{};
  } else if (c->plan.new_bytes > s.free_bytes) {
    // With 500 bytes needed and 300 free it is short by 200; the branch is only taken when more is
    // needed than free, so the subtraction cannot wrap.
    c->stage = stage::NoSpace{c->plan.new_bytes, c->plan.new_bytes - s.free_bytes, 0, planned};
  } else {
    stage::Running run;
    run.track = SpeedTrack::make(s.now_ms);
    run.progress.items_total = planned;
    run.progress.bytes_total = c->plan.new_bytes;
    run.started_ms = static_cast<std::int64_t>(
        std::min<std::uint64_t>(s.now_ms, std::numeric_limits<std::int64_t>::max()));
    c->stage = std::move(run);
  }
  return c->generation;
}

// Only a record still Starting is put back. One that has moved on, say to Disconnected because no
// thread could start, keeps its newer stage.
void Hub::set_up_failed(std::string_view id, const Stage& saved) {
  Conn* c = find(id);
  if (c != nullptr && is<stage::Starting>(c->stage)) c->stage = saved;
}

bool Hub::progress(std::string_view id, std::uint64_t generation, const Progress& report,
                   std::uint64_t now_ms) {
  Conn* c = find(id);
  if (c == nullptr || c->generation != generation) return false;
  auto* run = std::get_if<stage::Running>(&c->stage);
  // The generation is right but the run is over: the report is dropped without being called stale.
  if (run == nullptr) return true;
  auto& t = run->track;
  const std::uint64_t last_bytes = t.samples.empty() ? 0 : t.samples.back().second;
  if (report.items_done != t.last_done || report.new_bytes != last_bytes) t.last_change_ms = now_ms;
  t.last_done = report.items_done;
  // Byte samples never fall, which speeds rely on: after 500, a report of 300 is stored as 500.
  t.samples.emplace_back(now_ms, std::max(report.new_bytes, last_bytes));
  // Of the samples older than the window only the newest stays, so that a
  // speed can still be taken across a long quiet spell.
  const std::uint64_t cut = now_ms > kSpeedWindowMs ? now_ms - kSpeedWindowMs : 0;
  auto first_recent =
      std::ranges::find_if(t.samples, [&](const auto& s) { return s.first >= cut; });
  // With a cut at 1000 and samples at 200, 700 and 1200, only the one at 200 goes.
  if (first_recent - t.samples.begin() > 1) t.samples.erase(t.samples.begin(), first_recent - 1);
  run->progress = report;
  return true;
}

bool Hub::ended(std::string_view id, std::uint64_t generation, const RunEnd& end) {
  Conn* c = find(id);
  if (c == nullptr || c->generation != generation || !is<stage::Running>(c->stage)) return false;
  using How = RunEnd::How;
  // The order of the cases matters: an import that got everything is Done even if the camera was
  // unplugged meanwhile, while a stopped or stalled one whose camera is gone becomes Disconnected.
  if (end.how == How::Done) {
    c->stage = end.done;
    empty_new(c->plan);
  } else if (end.how == How::Failed) {
    c->stage = stage::Disconnected{0, end.planned};
  } else if (c->gone || end.how == How::Disconnected) {
    c->stage = stage::Disconnected{end.safe, end.planned};
  } else if (end.how == How::Stopped) {
    c->plan = end.plan;
    if (c->plan.items.empty()) {
      c->stage = stage::NothingNew{};
    } else {
      c->stage = stage::Asking{};
    }
  } else if (end.how == How::Stalled) {
    c->stage = stage::Stalled{end.safe, end.planned};
  } else {
    c->stage = stage::NoSpace{end.needed_bytes, end.short_by_bytes, end.safe, end.planned};
  }
  return true;
}

void Hub::set_prompt(std::function<void()> prompt) {
  // An empty function is stored as null, so the pointer alone tells whether there is a prompt.
  prompt_ = prompt ? std::make_shared<const std::function<void()>>(std::move(prompt)) : nullptr;
}

}  // namespace qor_state::camera
