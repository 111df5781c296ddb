// The first look at a camera or card: wait for the library, list the card,
// say what camera it is, recognise it among the family's sources, keep its
// names in step and plan what is new; then ask the person, or import at
// once for a camera the family marked for it.
#include "log_target.hpp"
#include "qor/api/events/bus.hpp"
#include "qor/applog/event.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state {
namespace {

constexpr int kLibraryWaits = 30;
constexpr auto kLibraryWait = std::chrono::seconds(2);

enum class Waited { library, none, gone };

// Asks for the library every 2 s, at most 30 times, holding the state only
// while asking, so that an engine going away is not held up.
Waited wait_for_library(const std::weak_ptr<EngineState>& weak, const qor_clock::ClockWait& wake,
                        const camera::Flag& stop) {
  for (int asked = 0;; ++asked) {
    {
      auto state = weak.lock();
      if (!state) return Waited::gone;
      if (state->library()) return Waited::library;
    }
    if (asked + 1 >= kLibraryWaits) return Waited::none;
    std::unique_lock lock(wake.mutex());
    if (wake.wait_for(lock, kLibraryWait, [&] { return stop->load(); })) return Waited::none;
  }
}

}  // namespace

void EngineState::camera_look(std::string id, std::uint64_t generation,
                              camera::SharedStorage storage, camera::Flag stop) {
  const Waited waited = wait_for_library(weak_from_this(), camera_wake_, stop);
  if (waited == Waited::gone) return;
  camera_look_after_wait(waited == Waited::library, std::move(id), generation, std::move(storage),
                         std::move(stop));
}

void EngineState::run_camera_look(const std::weak_ptr<EngineState>& weak,
                                  const qor_clock::ClockWait& wake, std::string id,
                                  std::uint64_t generation, camera::SharedStorage storage,
                                  camera::Flag stop) {
  const Waited waited = wait_for_library(weak, wake, stop);
  if (waited == Waited::gone) return;
  if (auto state = weak.lock()) {
    state->camera_look_after_wait(waited == Waited::library, std::move(id), generation,
                                  std::move(storage), std::move(stop));
  }
}

void EngineState::camera_look_after_wait(bool waited, std::string id, std::uint64_t generation,
                                         camera::SharedStorage storage, camera::Flag stop) {
  // Only the Photo home looks, and only with its library open.
  std::optional<Library> library;
  if (waited) {
    if (auto open = this->library()) library = std::move(*open);
  }
  if (!library || library->role() != "photo_home") {
    camera_set(id, generation, camera::Change::Ignored);
    return;
  }

  auto listed = storage->list();
  if (!listed) {
    qor_applog::info(kCameraTarget, "a camera or card could not be listed",
                     {qor_applog::text("error", listed.error().message())});
    camera_drop(id);
    return;
  }
  if (stop->load()) return;
  auto items = std::make_shared<const std::vector<qor_media::camera::CardItem>>(std::move(*listed));

  // What camera it is, and whether the family knows it.
  camera::Looked looked;
  looked.identity = qor_media::camera::identify(storage, *items, config_.clock);
  std::optional<camera::KnownSource> known;
  std::optional<qor_media::camera::Seen> seen;
  if (node_family()) {
    const auto remembered = library->camera_alias(looked.identity.alias_keys());
    known = camera_known(looked.identity, remembered);
    if (known) {
      const auto learnable = learnable_names(known->source, looked.identity);
      library->learn_camera_alias(known->source, learnable.learn_keys());
      share_camera_names(known->source, learnable);
      if (looked.identity.serial) seen = library->camera_seen(known->source);
    }
  }

  // What is new on it.
  auto plan = library->plan_camera_import(*items, seen ? &*seen : nullptr, false);
  if (!plan) {
    qor_applog::warn(kCameraTarget, "what is new on a camera could not be worked out",
                     {qor_applog::text("error", plan.error().message())});
    camera_drop(id);
    return;
  }

  // An import without asking needs a camera that can be told apart.
  const bool told_apart = looked.identity.serial.has_value() || looked.identity.cable_name;
  looked.automatic = known && known->automatic && told_apart;
  const bool automatic = looked.automatic;
  looked.items = items;
  if (known) {
    looked.source = known->source;
    looked.person = known->person;
  }
  looked.plan = std::move(*plan);
  const std::uint64_t total = looked.plan.total_items;
  const std::size_t fresh = looked.plan.items.size();

  // Written only while the record is still the one the look began for.
  bool written = false;
  {
    std::lock_guard lock(camera_mu_);
    written = camera_hub_.look_done(id, generation, std::move(looked));
  }
  if (!written) return;
  camera_changed(id);
  qor_applog::info(kCameraTarget, "a camera or card was looked at",
                   {qor_applog::text("kind", qor_media::camera::to_string(storage->kind())),
                    qor_applog::num("total", total), qor_applog::num("new", fresh),
                    qor_applog::flag("known", known.has_value())});

  if (fresh == 0) return;
  if (automatic && known) {
    // Imported for its known person as if the page had answered.
    auto started =
        camera_import(id, nlohmann::json{{"person_id", known->person.text()}, {"remember", true}});
    if (started) return;
    qor_applog::warn(kCameraTarget, "the automatic import of a camera could not start",
                     {qor_applog::text("error", started.error().message())});
  }
  camera_prompt();
}

}  // namespace qor_state
