/*
 * Keeps one map of pull entries and one signal behind a shared pointer, so each copy of the handle
 * reads and changes the same state. Changes run as callbacks under the mutex; the page's JSON is
 * built from a copy taken under it. Changing an entry announces nothing by itself: the caller
 * publishes the event as a separate step.
 */
#include "qor/roles/carry/carriers.hpp"

#include <limits>
#include <mutex>

namespace qor_roles::carry {

struct Carriers::Inner {
  // A holder that failed while holding it left the map as it was; the
  // next holder goes on with it.
  std::mutex mu;
  std::map<DeviceId, PullLive> live;
  qor_async::Notify wake;
};

namespace {

// Event times as the page reads them: signed, capped.
std::int64_t capped(std::uint64_t ms) {
  // One above the signed maximum would turn negative in the cast, so larger values stop at it.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(ms > kMax ? kMax : ms);
}

// "photos" and "bytes" are what was asked for, not what was copied. "error" is present even
// without an error, as null.
nlohmann::json entry_json(const DeviceId& id, const PullLive& e) {
  const PullReport& r = e.report;
  return {{"id", id.text()},
          {"name", e.name},
          {"state", e.state},
          {"photos", r.asked},
          {"copied", r.copied},
          {"already_there", r.already_here},
          {"bytes", r.asked_bytes},
          {"copied_bytes", r.copied_bytes},
          {"failed", r.failed},
          {"complete", r.complete},
          {"error", e.error ? nlohmann::json(*e.error) : nlohmann::json(nullptr)}};
}

}  // namespace

Carriers::Carriers() : inner_(std::make_shared<Inner>()) {}

void Carriers::set(const DeviceId& viewer, const std::function<void(PullLive&)>& change) const {
  std::lock_guard lock(inner_->mu);
  // The callback runs with the mutex held, so it must not call back into the same state: the mutex
  // is not recursive.
  change(inner_->live[viewer]);
}

std::map<DeviceId, PullLive> Carriers::entries() const {
  std::lock_guard lock(inner_->mu);
  return inner_->live;
}

nlohmann::json Carriers::json() const {
  const auto copy = entries();
  auto viewers = nlohmann::json::array();
  for (const auto& [id, e] : copy) viewers.push_back(entry_json(id, e));
  return {{"role", "photo_home"}, {"viewers", std::move(viewers)}};
}

void Carriers::clear() const {
  std::lock_guard lock(inner_->mu);
  inner_->live.clear();
}

qor_async::Notify Carriers::wake() const { return inner_->wake; }

void publish(const CarryEnv& env, std::string_view state) {
  env.events->publish(kCarryChanged, capped(env.clock->wall_ms()), {{"state", state}});
}

}  // namespace qor_roles::carry
