/*
 * Keeps the engine's shared handles, first-start progress and small settings, and hands out copies
 * of them taken under a mutex. The node, record, device, step and library share inner_mu_, so a
 * swap of them is seen whole, and replaced handles are destroyed after that lock is released.
 * Opening or closing a library also passes through the phones' reports, the album list and the
 * watch that tells waiters a library has opened. The object has to be owned by a shared_ptr, as
 * create makes it, because other parts hold weak handles to it.
 */
#include "qor/state/engine/engine_state.hpp"

#include <sys/random.h>

#include <algorithm>
#include <limits>

#include "log_target.hpp"
#include "qor/api/events/bus.hpp"
#include "qor/applog/event.hpp"
#include "qor/library/owners/inputs.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/state/albums/album_list.hpp"
#include "qor/state/phones/library_home.hpp"

namespace qor_state {
namespace {

// The kernel may deliver fewer bytes than asked, or none when a signal interrupts the call. The
// loop then asks for the rest at the offset reached, so the id is returned only when all eight
// bytes are drawn.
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

namespace detail {
// albums.cpp
std::shared_ptr<AlbumList> make_engine_album_list(EngineState* self);
}  // namespace detail

std::string_view step_name(Step step) {
  switch (step) {
    case Step::family: return "family";
    case Step::folder: return "folder";
    case Step::recovery_key: return "recovery_key";
    case Step::ready: return "ready";
    case Step::done: return "done";
  }
  // Reached only by a value outside the enum, which is then named as the first step.
  return "family";
}

// The parameters are moved from at once, so the later initialisers read config_ and seams_
// instead; those two must stay declared ahead of the members that use them. album_list_ receives
// `this` while the object is still being built, when members declared after it do not exist yet
// and weak_from_this gives nothing.
EngineState::EngineState(EngineStateConfig config, StateSeams seams)
    : config_(std::move(config)),
      seams_(std::move(seams)),
      library_opened_(qor_async::watch::channel<bool>(false).first),
      run_id_(draw_run_id()),
      sleep_guard_(qor_transfer::sleep_guard::SleepGuard::start(config_.clock)),
      opener_(seams_.opener ? seams_.opener
                            : std::make_shared<qor_open_in_system::SystemPrograms>(
                                  qor_open_in_system::Host::detect(
                                      qor_open_in_system::HostKind::linux_desktop),
                                  config_.clock)),
      album_list_(detail::make_engine_album_list(this)),
      network_cache_(qor_net::check::SlowCache::create(
          config_.clock ? config_.clock : qor_clock::SystemClock::shared())),
      camera_wake_(config_.clock ? config_.clock : qor_clock::SystemClock::shared()),
      camera_threads_(std::make_shared<camera::Threads>()) {
  relay_url_ = config_.relay_url;
}

// Fills in the clock before construction, because library() and now_ms() use config_.clock without
// a null check. The shared_ptr made here is what lets link_fetch and watch_globe take weak
// handles.
std::shared_ptr<EngineState> EngineState::create(EngineStateConfig config, StateSeams seams) {
  if (!config.clock) config.clock = qor_clock::SystemClock::shared();
  return std::make_shared<EngineState>(std::move(config), std::move(seams));
}

qor_engine::MakeEngineState EngineState::maker() {
  return [](EngineStateConfig config) -> std::shared_ptr<qor_engine::EngineCalls> {
    return create(std::move(config));
  };
}

// The returned pointer shares ownership, so a caller can finish its work on the node even if
// set_node replaces it meanwhile.
std::expected<std::shared_ptr<qor_engine::RelayNode>, ApiError> EngineState::running_node() const {
  std::lock_guard lock(inner_mu_);
  if (!inner_.node)
    return std::unexpected(ApiError::precondition_failed("no family yet: finish first start"));
  return inner_.node;
}

// Returns a copy of the handle, so the caller works on the library without holding inner_mu_. The
// clock is read on both sides of taking the lock; the difference is purely the wait for it, and a
// wait of kSlowLockMs or longer is logged.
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

// The order matters. The phones' reports are loaded before the new library can be seen, so whoever
// finds the library finds them too; the album list is told after the swap, so work it begins from
// then on meets the new library; the opened signal comes last, when all of this is in place.
void EngineState::set_library(std::optional<Library> library) {
  const bool open = library.has_value();
  // The phones' reports live in the library's hidden folder and their kept
  // counts come from its index.
  if (library) {
    phones_.load(
        qor_state::phones::library_home(*library, writer(qor_files::SafeFs::make(config_.clock))));
  } else {
    phones_.clear();
  }
  std::optional<Library> old;
  {
    std::lock_guard lock(inner_mu_);
    old = std::exchange(inner_.library, std::move(library));
  }
  // The old handle closes outside the lock: closing may wait on threads.
  old.reset();
  // Album work begun under the old library is worth nothing now.
  album_list_->library_changes();
  // Closing sends nothing here, so after the first opening a receiver goes on seeing true, even
  // while no library is open.
  if (open) library_opened_.send(true);
}

std::optional<SharedRecord> EngineState::record() const {
  std::lock_guard lock(inner_mu_);
  return inner_.record;
}

// Replaces the node, record, device and path report in one locked step, so no reader pairs one
// family's node with another's record. An empty argument clears all four; the step and the library
// stay as they are.
void EngineState::set_node(std::optional<NodeParts> parts) {
  std::shared_ptr<qor_engine::RelayNode> old;
  {
    std::lock_guard lock(inner_mu_);
    old = std::move(inner_.node);
    if (parts) {
      inner_.node = std::move(parts->node);
      inner_.record = std::move(parts->record);
      inner_.device = parts->device;
      inner_.path_report = std::move(parts->path_report);
    } else {
      inner_.node.reset();
      inner_.record.reset();
      inner_.device.reset();
      inner_.path_report = nullptr;
    }
  }
  // The old node goes outside the lock.
  old.reset();
}

std::optional<qor_record::ids::DeviceId> EngineState::device() const {
  std::lock_guard lock(inner_mu_);
  return inner_.device;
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

// A "later" answer cannot hide a lost key: with 3 stored, a call with 1 is dropped. Every other
// change is taken, so 3, then 2, then 1 ends at 1.
void EngineState::set_recovery_key_state(std::uint8_t state) {
  constexpr std::uint8_t later = 1;
  constexpr std::uint8_t lost = 3;
  std::lock_guard lock(inner_mu_);
  if (state == later && inner_.recovery_key == lost) return;
  inner_.recovery_key = state;
}

// The check and the step change share one lock, so the node cannot be taken away between them.
// Without a node the step stays as it was and the caller gets false.
bool EngineState::finish_first_start() {
  std::lock_guard lock(inner_mu_);
  if (!inner_.node) return false;
  inner_.step = Step::done;
  return true;
}

std::int64_t EngineState::now_ms() const {
  const auto ms = config_.clock->wall_ms();
  // Wall time beyond the signed range is held at the largest std::int64_t, where a plain cast
  // would turn it negative.
  constexpr auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(ms, cap));
}

std::optional<nlohmann::json> EngineState::recall_answer(std::string_view key,
                                                         std::int64_t max_age_ms) const {
  return memo_.recall(key, now_ms(), max_age_ms);
}

// The answer is stamped with the wall time of storing, and recall_answer measures its maximum age
// against the same clock. The generation comes from the caller and is passed to the memo with the
// answer.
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

// Unpacks a whole event for the overload below. Anything that is not an object with a text "type"
// counts as no change; a missing "data" is treated as null.
bool EngineState::status_may_change(const nlohmann::json& event) {
  if (!event.is_object()) return false;
  auto it = event.find("type");
  if (it == event.end() || !it->is_string()) return false;
  // Read in place: a conditional between a temporary and the event's data
  // would copy the data.
  static const nlohmann::json kNoData;
  auto data = event.find("data");
  return status_may_change(it->get_ref<const std::string&>(),
                           data == event.end() ? kNoData : *data);
}

// Answers true unless the event is known to be quiet, so a new event type counts as a possible
// change until it is listed here. "mirror.changed" with state "copying" gives false; with another
// state, or none, it gives true.
bool EngineState::status_may_change(std::string_view type, const nlohmann::json& data) {
  for (std::string_view quiet : {"job.progress", "mirror.progress", "status.changed",
                                 "previews.ready", "albums.updated", "albums.folders"}) {
    if (type == quiet) return false;
  }
  // A drive copy says "copying" many times while it runs; only its end can
  // change what the status shows.
  if (type == "mirror.changed" && data.is_object()) {
    auto state = data.find("state");
    if (state != data.end() && state->is_string() && *state == "copying") return false;
  }
  return true;
}

// True also when there was nothing to hand on; otherwise the result is that of set_folders.
bool EngineState::refresh_folders() {
  // The folder inputs come from the node's family record; without a node
  // or a library there is nothing to hand on.
  const auto family = node_family();
  auto lib = library();
  if (!family || !lib) return true;
  // The inputs are taken out of the record inside the read, and the library is called only after
  // the read has returned.
  const auto inputs = family->record.read([](const qor_record::record::FamilyRecord& record) {
    return qor_library::owners::FolderInputs::from_state(record.state());
  });
  return lib->set_folders(inputs);
}

// The error_code form does not throw: a path that cannot be examined reads as nothing pending, as
// does a missing app_data.
bool EngineState::start_over_pending() const {
  if (!config_.app_data) return false;
  std::error_code ec;
  return std::filesystem::exists(*config_.app_data / kStartOverFile, ec);
}

// Takes inner_mu_ through step(), so it must not be called with that mutex held; engine_info calls
// it before locking. Once first start is done it reports nothing.
std::optional<std::filesystem::path> EngineState::missing_main_folder() {
  if (step() == Step::done) return std::nullopt;
  auto folder = remembered_folder();
  if (!folder) return std::nullopt;
  std::error_code ec;
  // Opening the directory tests more than existence: a path that is there but is no directory, or
  // cannot be read, also counts as missing.
  std::filesystem::directory_iterator it(qor_library::qordir::QorPaths{*folder}.root, ec);
  if (ec) return folder;
  return std::nullopt;
}

// engine_info calls this and packaging() while holding inner_mu_, so small_mu_ is the inner lock
// of the two. Code that holds small_mu_ must not go on to take inner_mu_.
std::optional<std::uint32_t> EngineState::build_number() const {
  std::lock_guard lock(small_mu_);
  return build_number_;
}

std::uint8_t EngineState::packaging() const {
  std::lock_guard lock(small_mu_);
  return packaging_;
}

}  // namespace qor_state
