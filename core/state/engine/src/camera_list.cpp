// What the page shows of cameras: every attached camera or card with its
// question, progress, speed and outcome (GET /api/v1/cameras), and every
// camera the family has ever imported from (GET /api/v1/cameras/known).
#include <algorithm>
#include <limits>

#include "qor/library/names/names.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/text/case.hpp"
#include "qor/text/utf8.hpp"

namespace qor_state {
namespace {

// These four decide when a remaining time is worth showing: after 10 seconds of running, 64 MiB of
// new bytes and a speed of at least 100 KiB per second, and only while the estimate is at most
// 86,400 seconds, one day.
constexpr std::uint64_t kSecondsLeftAfterMs = 10'000;
constexpr std::uint64_t kSecondsLeftAfterBytes = 64ULL * 1024 * 1024;
constexpr std::uint64_t kSecondsLeftMinSpeed = 102'400;
constexpr std::uint64_t kSecondsLeftBelow = 86'401;

// Stops at zero where plain unsigned subtraction would wrap, for instance when the clock has been
// set back.
std::uint64_t sub0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

nlohmann::json opt_text(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

// The card's item with the latest time (the later in the list on a tie).
nlohmann::json example_of(const std::vector<qor_media::camera::CardItem>& items) {
  const qor_media::camera::CardItem* latest = nullptr;
  for (const auto& item : items) {
    // Items without a time cannot be compared and are passed over; if none has a time, the example
    // is null.
    if (!item.modified_ms) continue;
    if (latest == nullptr || *item.modified_ms >= *latest->modified_ms) latest = &item;
  }
  if (latest == nullptr) return nullptr;
  auto [year, month] = camera::year_month_of(*latest->modified_ms);
  return {{"name", latest->name}, {"year", year}, {"month", month}};
}

// Any number without a word of its own, 1 included, reads as a camera. A kind that could not be
// read keeps the 5 that Known starts with and so reads as "other".
std::string_view kind_word(std::uint64_t kind) {
  switch (kind) {
    case 2: return "drone";
    case 3: return "action_camera";
    case 4: return "card";
    case 5: return "other";
    default: return "camera";
  }
}

// One known camera as the family state holds it.
struct Known {
  std::string name;
  std::optional<std::string> make;
  qor_record::ids::SourceId id;
  std::uint64_t kind = 5;
  std::optional<qor_record::ids::PersonId> person;
};

// Unlike the matching in known_source, this is lenient: a source whose added value has an
// unexpected shape is still listed, under the name "Camera". Values are layered, the added entry
// first and then the separate keys.
std::vector<Known> known_in(const qor_record::state::State& state) {
  constexpr std::string_view prefix = "source/";
  std::vector<Known> out;
  for (const auto& [key, slot] : state.with_prefix(prefix)) {
    const std::string_view rest = std::string_view(key).substr(prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || rest.substr(slash + 1) != "added") continue;
    auto source = qor_record::ids::SourceId::from_str(rest.substr(0, slash));
    if (!source) continue;
    const std::string base = std::string(prefix) + source->text() + "/";
    if (state.contains(base + "removed")) continue;
    Known k;
    k.id = *source;
    k.name = "Camera";
    if (const auto* added = slot.value.as_array(); added != nullptr && !added->empty()) {
      if (auto kind = (*added)[0].as_uint()) k.kind = *kind;
      if (added->size() > 1) {
        if (const auto* name = (*added)[1].as_text()) k.name = *name;
      }
    }
    // A separate name key overrides the name the source was added with, so it has to be read after
    // it.
    if (const auto* name = state.slot(base + "name")) {
      if (const auto* text = name->value.as_text()) k.name = *text;
    }
    if (const auto* person = state.slot(base + "person")) {
      if (auto bytes = person->value.as_fixed<16>()) k.person = qor_record::ids::PersonId{*bytes};
    }
    if (const auto* make = state.slot(base + "make")) {
      if (const auto* text = make->value.as_text()) k.make = *text;
    }
    out.push_back(std::move(k));
  }
  return out;
}

}  // namespace

namespace camera {

// The byte count at a moment, on a straight line between the samples around it. With samples of 0
// bytes at 0 ms and 500 bytes at 1000 ms, the value at 400 ms is 200. Before the first sample and
// after the last the nearest count holds, so a quiet spell reads as no movement.
std::uint64_t SpeedTrack::value_at(std::uint64_t t) const {
  if (samples.empty()) return 0;
  if (t <= samples.front().first) return samples.front().second;
  auto at = std::ranges::find_if(samples, [&](const auto& s) { return s.first >= t; });
  if (at == samples.end()) return samples.back().second;
  const auto& [t1, b1] = *at;
  // There is a sample before this one, because a time at or before the first sample has already
  // returned.
  const auto& [t0, b0] = *(at - 1);
  // Two samples of the same time would divide by zero, and a clock set back can put them out of
  // order; the later count is then taken as it is.
  if (t0 >= t1 || b1 < b0) return b1;
  // Exact in 128 bits: bytes times milliseconds overflow 64.
  const unsigned __int128 step = static_cast<unsigned __int128>(b1 - b0) * (t - t0) / (t1 - t0);
  return b0 + static_cast<std::uint64_t>(step);
}

// Bytes per second over the window, or over the time since the start if that is shorter. Five
// seconds into a run, 10,000,000 bytes in a window of 30 seconds give 2,000,000 and not a sixth of
// that.
std::uint64_t SpeedTrack::average(std::uint64_t now, std::uint64_t window_s,
                                  std::int64_t since) const {
  const std::uint64_t since_ms = since < 0 ? 0 : static_cast<std::uint64_t>(since);
  // A window too large to be turned into milliseconds stays as it is, so the product cannot wrap.
  const std::uint64_t window_ms =
      window_s > std::numeric_limits<std::uint64_t>::max() / 1000 ? window_s : window_s * 1000;
  const std::uint64_t span = std::min(sub0(now, since_ms), window_ms);
  // In the run's first millisecond there is no time to divide by.
  if (span == 0) return 0;
  const std::uint64_t moved = sub0(value_at(now), value_at(now - span));
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(moved) * 1000 / span);
}

// Sixty speeds of one second each, the oldest first: entry 0 covers the second that ended 59
// seconds ago and entry 59 the one ending now. Seconds before the run began come out as zero.
std::array<std::uint64_t, 60> SpeedTrack::series(std::uint64_t now) const {
  std::array<std::uint64_t, 60> out{};
  for (std::uint64_t i = 0; i < 60; ++i) {
    const std::uint64_t t = sub0(now, 59'000 - 1'000 * i);
    out[i] = sub0(value_at(t), value_at(sub0(t, 1'000)));
  }
  return out;
}

// Gives nothing until the estimate has something to stand on. With 1,000,000,000 bytes in all,
// 400,000,000 of them done and new, and an average of 2,000,000 per second, the answer is 300 once
// the run is 10 seconds old.
std::optional<std::uint64_t> seconds_left(std::uint64_t now_ms, std::int64_t started_ms,
                                          const Progress& progress, std::uint64_t average_30s) {
  const std::uint64_t started = started_ms < 0 ? 0 : static_cast<std::uint64_t>(started_ms);
  if (sub0(now_ms, started) < kSecondsLeftAfterMs) return std::nullopt;
  if (progress.new_bytes < kSecondsLeftAfterBytes) return std::nullopt;
  if (average_30s < kSecondsLeftMinSpeed) return std::nullopt;
  // The check for the lowest speed above also keeps this from dividing by zero.
  const std::uint64_t left = sub0(progress.bytes_total, progress.bytes_done) / average_30s;
  if (left >= kSecondsLeftBelow) return std::nullopt;
  return left;
}

}  // namespace camera

nlohmann::json EngineState::cameras_json() const {
  // The library and its folders are read before the camera lock.
  std::optional<Library> library;
  // A library that does not open is no error here: the cameras are still listed, with a null main
  // folder.
  if (auto open = this->library()) library = std::move(*open);
  std::optional<qor_library::owners::EffectiveFolders> folders;
  nlohmann::json main_folder = nullptr;
  if (library) {
    folders = library->folders();
    // A path may hold bytes that are not UTF-8, and the JSON library throws when it has to write
    // such text out.
    main_folder = qor_text::to_valid_utf8(library->folder().native());
  }
  // Taken once, so that every camera in the answer is measured at the same moment.
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_ms()));

  auto items = nlohmann::json::array();
  // Held until the answer is built, because the loop reads the records by reference. The person
  // lookups for a finished import therefore run under this lock too.
  std::lock_guard lock(camera_mu_);
  for (const auto& c : camera_hub_.conns()) {
    const auto word = camera::stage_word(c.stage);
    if (!word) continue;
    nlohmann::json device_folder = nullptr;
    // The folder from the record needs both a source and a person, which a new camera may not have
    // before its answer.
    if (folders && c.source && c.person) {
      if (auto name =
              folders->device_folder(*c.person, qor_library::owners::FolderOwner(*c.source)))
        device_folder = *name;
    }
    // Until the record gives a folder, the page sees the name that would be proposed for a new
    // source, made by the same function as in camera_import_claimed.
    if (device_folder.is_null() && c.identity)
      device_folder = qor_library::names::device_folder_name(c.identity->name);
    const bool card = c.storage && c.storage->kind() == qor_media::camera::StorageKind::Card;
    nlohmann::json o{
        {"id", c.id},
        {"name", c.identity ? c.identity->name : std::string("Camera")},
        {"kind", card ? "card" : "camera"},
        {"serial", c.identity ? opt_text(c.identity->serial) : nlohmann::json(nullptr)},
        {"example", c.items ? example_of(*c.items) : nlohmann::json(nullptr)},
        {"known", c.source.has_value()},
        {"auto", c.automatic},
        {"person_id", c.person ? nlohmann::json(c.person->text()) : nlohmann::json(nullptr)},
        {"total_items", c.plan.total_items},
        {"new_photos", c.plan.new_photos},
        {"new_videos", c.plan.new_videos},
        {"new_items", c.plan.items.size()},
        {"new_bytes", c.plan.new_bytes},
        {"main_folder", main_folder},
        // Paths here have no drive letter.
        {"drive", nullptr},
        {"device_folder", device_folder},
        {"dismissed", c.dismissed},
        {"leave_out_junk", c.answer ? c.answer->leave_out_junk : false},
        {"state", *word},
    };
    // Starting shares the word "running" with the next stage, so the page gets a progress here
    // too, with zeros done and no speeds yet.
    if (camera::is<camera::stage::Starting>(c.stage)) {
      o["progress"] = {{"done", 0},
                       {"planned", c.plan.items.size()},
                       {"bytes_done", 0},
                       {"bytes_total", c.plan.new_bytes},
                       {"seconds_left", nullptr}};
    } else if (const auto* run = std::get_if<camera::stage::Running>(&c.stage)) {
      const auto& p = run->progress;
      const auto& track = run->track;
      // The remaining time rests on a calm average of 30 seconds, while speed_now looks back only
      // 2 so that it follows changes quickly.
      const auto left =
          camera::seconds_left(now, run->started_ms, p, track.average(now, 30, run->started_ms));
      o["progress"] = {{"done", p.items_done},
                       {"planned", p.items_total},
                       {"bytes_done", p.bytes_done},
                       {"bytes_total", p.bytes_total},
                       {"item_done", p.item_done},
                       {"item_total", p.item_total},
                       {"seconds_left", left ? nlohmann::json(*left) : nlohmann::json(nullptr)},
                       {"speed_now", track.average(now, 2, run->started_ms)},
                       {"speed", track.series(now)},
                       {"idle_secs", sub0(now, track.last_change_ms) / 1000}};
    } else if (const auto* done = std::get_if<camera::stage::Done>(&c.stage)) {
      // The name of whom the answer named, else of the record's person.
      std::optional<std::string> name;
      if (c.answer) {
        if (c.answer->person == "family") {
          if (auto shared = shared_person()) name = person_name(*shared);
        } else if (auto named = qor_record::ids::PersonId::from_str(c.answer->person)) {
          name = person_name(*named);
        }
      }
      // Also reached when the answer's person has no name to be found.
      if (!name && c.person) name = person_name(*c.person);
      nlohmann::json album = nullptr;
      if (done->album) album = {{"id", done->album->first}, {"name", done->album->second}};
      o["result"] = {{"items", done->items},          {"photos", done->photos},
                     {"videos", done->videos},        {"unreadable", done->unreadable},
                     {"person_name", opt_text(name)}, {"album", album}};
    } else if (const auto* space = std::get_if<camera::stage::NoSpace>(&c.stage)) {
      o["space"] = {{"needed_bytes", space->needed_bytes},
                    {"short_by_bytes", space->short_by_bytes},
                    {"safe", space->safe},
                    {"planned", space->planned}};
    } else if (const auto* gone = std::get_if<camera::stage::Disconnected>(&c.stage)) {
      o["safe"] = gone->safe;
      o["planned"] = gone->planned;
    } else if (const auto* stalled = std::get_if<camera::stage::Stalled>(&c.stage)) {
      o["safe"] = stalled->safe;
      o["planned"] = stalled->planned;
      o["stalled"] = true;
    }
    items.push_back(std::move(o));
  }
  return {{"items", std::move(items)}};
}

std::expected<nlohmann::json, ApiError> EngineState::known_cameras_json() const {
  auto family = node_family();
  if (!family)
    return std::unexpected(ApiError::precondition_failed("no family yet: finish first start"));
  // One pass under the record's lock; names and counts after it.
  auto known = family->record.read(
      [](const qor_record::record::FamilyRecord& record) { return known_in(record.state()); });
  std::vector<std::pair<std::string, Known>> keyed;
  keyed.reserve(known.size());
  // The cast to an rvalue moves nothing by itself: to_lower has read the name before the pair is
  // built from k. Keeping the lowered name saves working it out again for each comparison.
  for (auto& k : known) keyed.emplace_back(qor_text::to_lower(k.name), std::move(k));
  std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    // Cameras with the same name, apart from case, are ordered by id, so the list keeps its order
    // between calls.
    return a.second.id.text() < b.second.id.text();
  });

  std::optional<Library> library;
  // Without a library the cameras are still listed, with a count of zero and no last import.
  if (auto open = this->library()) library = std::move(*open);
  std::optional<qor_library::owners::EffectiveFolders> folders;
  if (library) folders = library->folders();

  auto items = nlohmann::json::array();
  for (const auto& [lowered, k] : keyed) {
    std::uint64_t count = 0;
    std::optional<std::int64_t> last;
    if (library) {
      // A source can have a folder under more than one person, so the counts are added up and the
      // latest time of them all is kept. The folders are set whenever the library is.
      for (const auto& [person, device_folder] : folders->source_folders(k.id)) {
        auto person_folder = folders->person_folder(person);
        if (!person_folder) continue;
        auto totals = library->camera_folder_totals(*person_folder + "/" + device_folder);
        // Totals that cannot be read fail the whole answer, so a camera is not shown with a count
        // that is too low.
        if (!totals) return std::unexpected(ApiError::from(totals.error()));
        count += totals->photos;
        if (totals->latest_received_ms)
          last = std::max(last.value_or(std::numeric_limits<std::int64_t>::min()),
                          *totals->latest_received_ms);
      }
    }
    std::optional<std::string> person_name;
    // The explicit this is needed because the local variable hides the method of the same name.
    if (k.person) person_name = this->person_name(*k.person);
    items.push_back({{"id", k.id.text()},
                     {"name", k.name},
                     {"kind", kind_word(k.kind)},
                     {"make", opt_text(k.make)},
                     {"person_id", k.person ? nlohmann::json(k.person->text()) : nullptr},
                     {"person_name", opt_text(person_name)},
                     {"items", count},
                     {"last_import_ms", last ? nlohmann::json(*last) : nullptr}});
  }
  return nlohmann::json{{"items", std::move(items)}};
}

}  // namespace qor_state
