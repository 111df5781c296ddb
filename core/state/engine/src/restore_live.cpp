// The live restore under the engine state's lock; its event is published
// after the lock is released.
#include "qor/state/engine/restore_live.hpp"

#include <fmt/format.h>

#include <utility>

#include "qor/state/engine/engine_state.hpp"

namespace qor_state {

namespace {

// An absent text becomes JSON null, so its key stays in the answer instead of going missing.
nlohmann::json or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Merges several lambdas into one callable, so that std::visit picks the branch by the type of the
// change. With no catch-all branch, a new kind of change fails to compile until it is handled.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// The reason is shown only while waiting. It stays stored when a phone answers, so it appears
// again if the restore goes back to waiting.
nlohmann::json RestoreLive::json() const {
  return {{"restore_id", restore_id},
          {"state", state},
          {"link", link},
          {"qr_svg", qr_svg},
          {"family_name", or_null(family_name)},
          {"phone_name", or_null(phone_name)},
          {"removed_devices", removed_devices},
          {"error", or_null(error)},
          {"reason", state == kWaitingForPhone ? or_null(reason) : nlohmann::json(nullptr)}};
}

// Keeps the low 16 bits of the time as unpadded hex: 65791 % 65536 = 255 gives "rs_ff". The values
// come round again after 65536 ms, so an id tells neighbouring restores apart and is no lasting
// key.
std::string restore_id_of(std::uint64_t wall_ms) { return fmt::format("rs_{:x}", wall_ms % 65536); }

// Takes no lock itself: both callers hold inner_mu_ around it.
void apply_restore_change(RestoreLive& live, RestoreChange change) {
  std::visit(Overloaded{
                 [&](restore_change::PhoneAnswered&) {
                   live.state = kSettingUp;
                   // With the handle gone and the state moved on, a cancel can no longer reach the
                   // wait.
                   live.cancel.reset();
                 },
                 [&](restore_change::BackToWaiting& c) {
                   live.state = kWaitingForPhone;
                   // The earlier handle was dropped when the phone answered, so the change brings
                   // the one that can stop this new wait.
                   live.cancel = std::move(c.cancel);
                 },
                 [&](restore_change::Done& c) {
                   live.state = kRestoreDone;
                   live.family_name = std::move(c.family_name);
                   live.phone_name = std::move(c.phone_name);
                   live.removed_devices = std::move(c.removed_devices);
                   live.cancel.reset();
                 },
                 [&](restore_change::Failed& c) {
                   live.state = kRestoreFailed;
                   live.error = std::move(c.error);
                   live.cancel.reset();
                 },
                 [&](restore_change::WordsNotCurrent&) {
                   // Arriving in another state, this change leaves the restore as it is.
                   // restore_update still publishes the unchanged state.
                   if (live.state == kWaitingForPhone) live.reason = "words_not_current";
                 },
             },
             change);
}

void EngineState::set_restore(std::optional<RestoreLive> live) {
  std::lock_guard lock(inner_mu_);
  inner_.restore = std::move(live);
}

std::optional<RestoreLive> EngineState::restore_live() const {
  std::lock_guard lock(inner_mu_);
  return inner_.restore;
}

namespace {

nlohmann::json event_of(const RestoreLive& live) {
  const auto json = live.json();
  return {{"restore_id", json.at("restore_id")},
          {"state", json.at("state")},
          {"error", json.at("error")}};
}

}  // namespace

// A change for a restore that is already gone is dropped without an event. The event's data and
// word are copied under the lock, since the restore may change again before they are published.
void EngineState::restore_update(RestoreChange change) {
  nlohmann::json data;
  std::string word;
  {
    std::lock_guard lock(inner_mu_);
    if (!inner_.restore) return;
    apply_restore_change(*inner_.restore, std::move(change));
    data = event_of(*inner_.restore);
    word = inner_.restore->state;
  }
  publish_restore(std::move(data), std::move(word));
}

void EngineState::publish_restore(nlohmann::json data, std::string word) {
  // The busy marker reads the restore's word.
  activity_flags_.set_restore_word(word);
  if (const auto& bus = events()) bus->publish("setup.restore", now_ms(), std::move(data));
}

bool EngineState::restore_setting_up(qor_async::Notify& cancel) {
  nlohmann::json data;
  std::string word;
  {
    std::lock_guard lock(inner_mu_);
    // The cancel is taken under the lock that setup_restore_cancel holds to notify. Either the
    // cancel came first and stops the set-up here, or the state moves on and a later cancel finds
    // nothing to notify.
    if (cancel.try_take()) return false;
    if (!inner_.restore) return true;
    apply_restore_change(*inner_.restore, restore_change::PhoneAnswered{});
    data = event_of(*inner_.restore);
    word = inner_.restore->state;
  }
  publish_restore(std::move(data), std::move(word));
  return true;
}

std::expected<nlohmann::json, ApiError> EngineState::setup_restore_status() const {
  std::lock_guard lock(inner_mu_);
  if (!inner_.restore) return std::unexpected(ApiError::not_found("no restore"));
  return inner_.restore->json();
}

void EngineState::setup_restore_cancel() {
  std::lock_guard lock(inner_mu_);
  if (inner_.restore && inner_.restore->state == kWaitingForPhone && inner_.restore->cancel) {
    inner_.restore->cancel->notify_one();
  }
}

// True means a wait was told to stop, not that it has ended; false means nothing is waiting, as
// after a finished or failed restore.
std::expected<bool, ApiError> EngineState::cancel_restore_wait() {
  std::lock_guard lock(inner_mu_);
  if (!inner_.restore) return false;
  if (inner_.restore->state == kWaitingForPhone) {
    if (inner_.restore->cancel) inner_.restore->cancel->notify_one();
    return true;
  }
  if (inner_.restore->state == kSettingUp) {
    return std::unexpected(ApiError::conflict(
        "a family phone has answered: the family is being set up on this computer"));
  }
  return false;
}

}  // namespace qor_state
