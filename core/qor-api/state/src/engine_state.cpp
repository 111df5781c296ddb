/*
 * Keeps the engine's shared state behind getters and setters that hold a lock only briefly: node,
 * library, record, setup step and recovery key state under inner_mu_, build number and packaging
 * under small_mu_. The getters return copies, so a caller goes on working after the lock is
 * released. Asking for the node or the library before one is set gives precondition_failed, which
 * is the normal answer during first start. Times come from the configured clock, and photo changes
 * go out on the event bus if there is one.
 */
#include "qor/api/state/engine_state.hpp"

#include <sys/random.h>

#include <algorithm>
#include <limits>

#include "qor/api/events/bus.hpp"
#include "qor/applog/event.hpp"
#include "qor/index/qordir/paths.hpp"

namespace qor_api::state {
namespace {

constexpr std::string_view kTarget = "qor_api::state";

// getrandom may return fewer bytes than asked, or -1 when a signal interrupts it. Only a positive
// count moves `got` forward, so the loop asks again for just the bytes still lacking and the id is
// never half filled.
std::uint64_t draw_run_id() {
  std::uint64_t id = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&id);
  std::size_t got = 0;
  while (got < sizeof id) {
    auto n = ::getrandom(bytes + got, sizeof id - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return id;
}

}  // namespace

std::string_view step_name(Step step) {
  switch (step) {
    case Step::family: return "family";
    case Step::folder: return "folder";
    case Step::recovery_key: return "recovery_key";
    case Step::ready: return "ready";
    case Step::done: return "done";
  }
  // Reached only by a value outside the enum; it reads as the first step.
  return "family";
}

EngineState::EngineState(EngineStateConfig config, StateSeams seams)
    : config_(std::move(config)),
      seams_(std::move(seams)),
      library_opened_(qor_async::watch::channel<bool>(false).first),
      run_id_(draw_run_id()),
      sleep_guard_(config_.clock) {}

// The clock is filled in before construction because the constructor hands it to the sleep guard,
// and later calls use config_.clock without a null check.
std::shared_ptr<EngineState> EngineState::create(EngineStateConfig config, StateSeams seams) {
  if (!config.clock) config.clock = qor_clock::SystemClock::shared();
  return std::make_shared<EngineState>(std::move(config), std::move(seams));
}

qor_engine::MakeEngineState EngineState::maker() {
  return [](EngineStateConfig config) -> std::shared_ptr<qor_engine::EngineCalls> {
    return create(std::move(config));
  };
}

std::expected<std::shared_ptr<qor_engine::RelayNode>, ApiError> EngineState::running_node() const {
  std::lock_guard lock(inner_mu_);
  if (!inner_.node)
    return std::unexpected(ApiError::precondition_failed("no family yet: finish first start"));
  return inner_.node;
}

// Times its own wait for the lock: a clock reading on each side, and a warning once the difference
// reaches kSlowLockMs. The lock is taken between the two readings, so the work done under it is
// not counted.
std::expected<Library, ApiError> EngineState::library() const {
  const auto before = config_.clock->monotonic();
  std::unique_lock lock(inner_mu_);
  const auto after = config_.clock->monotonic();
  const std::uint64_t waited = after.millis_since(before);
  if (waited >= kSlowLockMs) {
    qor_applog::warn(kTarget, "slow engine state: a read of the library waited for the state lock",
                     {qor_applog::num("waited_ms", waited)});
  }
  if (!inner_.library)
    return std::unexpected(ApiError::precondition_failed("no family yet: finish first start"));
  return *inner_.library;
}

// Passing nullopt closes the library. The swap happens under the lock, so a reader sees either the
// old library or the new one, and watchers are told only after the old handle is gone. Closing
// sends nothing on library_opened_.
void EngineState::set_library(std::optional<Library> library) {
  const bool open = library.has_value();
  std::optional<Library> old;
  {
    std::lock_guard lock(inner_mu_);
    old = std::exchange(inner_.library, std::move(library));
  }
  // The old handle closes outside the lock: closing may wait on threads.
  old.reset();
  if (open) library_opened_.send(true);
}

std::optional<SharedRecord> EngineState::record() const {
  std::lock_guard lock(inner_mu_);
  return inner_.record;
}

Step EngineState::step() const {
  std::lock_guard lock(inner_mu_);
  return inner_.step;
}

void EngineState::set_step(Step step) {
  std::lock_guard lock(inner_mu_);
  inner_.step = step;
}

std::optional<std::uint8_t> EngineState::recovery_key_state() const {
  std::lock_guard lock(inner_mu_);
  return inner_.recovery_key;
}

// The node check and the step change share one lock, so the step cannot become done after the node
// was taken away in between. Without a node the step stays as it was.
bool EngineState::finish_first_start() {
  std::lock_guard lock(inner_mu_);
  if (!inner_.node) return false;
  inner_.step = Step::done;
  return true;
}

// The wall clock is unsigned and this result is signed, so a reading above the int64 maximum is
// held at that maximum instead of turning negative. A usual reading such as 1790000000123 passes
// unchanged.
std::int64_t EngineState::now_ms() const {
  const auto ms = config_.clock->wall_ms();
  constexpr auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(ms, cap));
}

std::optional<nlohmann::json> EngineState::recall_answer(std::string_view key,
                                                         std::int64_t max_age_ms) const {
  return memo_.recall(key, now_ms(), max_age_ms);
}

// Stamped with the same now_ms() that recall_answer passes in, so an answer's age is measured on
// one clock.
void EngineState::remember_answer(std::string_view key, nlohmann::json answer,
                                  std::uint64_t generation) {
  memo_.remember(key, std::move(answer), generation, now_ms());
}

void EngineState::forget_light_answers() { memo_.forget(); }

void EngineState::announce_photos_changed(std::uint64_t added, std::uint64_t gone) {
  if (!config_.events) return;
  config_.events->publish("photos.changed", now_ms(),
                          {{"added", added}, {"gone", gone}, {"changed", 0}, {"rebuild", false}});
}

// Lists the exceptions, so an unfamiliar type counts as a possible change: "photos.changed" gives
// true, "job.progress" false. "status.changed" is among the quiet ones, so a status announcement
// does not count as a reason for another.
bool EngineState::status_may_change(const nlohmann::json& event) {
  if (!event.is_object()) return false;
  auto it = event.find("type");
  if (it == event.end() || !it->is_string()) return false;
  const auto& type = it->get_ref<const std::string&>();
  for (std::string_view quiet : {"job.progress", "mirror.progress", "status.changed",
                                 "previews.ready", "albums.updated", "albums.folders"}) {
    if (type == quiet) return false;
  }
  return true;
}

bool EngineState::refresh_folders() {
  // The folder inputs come from the node's family record; without a node
  // or a library there is nothing to hand on. No node runs yet.
  if (!running_node() || !library()) return true;
  return true;
}

// An error while looking, such as a denied folder, reads as no start over pending.
bool EngineState::start_over_pending() const {
  if (!config_.app_data) return false;
  std::error_code ec;
  return std::filesystem::exists(*config_.app_data / kStartOverFile, ec);
}

std::optional<std::filesystem::path> EngineState::missing_main_folder() {
  if (step() == Step::done) return std::nullopt;
  auto folder = remembered_folder();
  if (!folder) return std::nullopt;
  std::error_code ec;
  // Opening the directory tests more than existence: a folder that is there but cannot be read, or
  // a plain file in its place, also sets ec and counts as missing.
  std::filesystem::directory_iterator it(qor_index::qordir::QorPaths{*folder}.root, ec);
  if (ec) return folder;
  return std::nullopt;
}

std::optional<std::uint32_t> EngineState::build_number() const {
  std::lock_guard lock(small_mu_);
  return build_number_;
}

std::uint8_t EngineState::packaging() const {
  std::lock_guard lock(small_mu_);
  return packaging_;
}

}  // namespace qor_api::state
