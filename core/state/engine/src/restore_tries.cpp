// Checked and recorded under one hold of the lock, so that two tries at
// once never both pass the limit.
#include "qor/state/engine/restore_tries.hpp"

#include <algorithm>

#include "qor/state/engine/engine_state.hpp"

namespace qor_state {

// The caller brings the time, and a try that passes is recorded under that same value, which
// `not_counted` later needs to find it.
std::expected<void, qor_api::errors::ApiError> WrongTries::try_at(std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  // A time ahead of `now_ms` counts as age 0 and stays; plain unsigned subtraction would wrap to a
  // huge age and drop it.
  std::erase_if(times_, [now_ms](std::uint64_t t) {
    const std::uint64_t age = t > now_ms ? 0 : now_ms - t;
    return age >= kTriesWindowMs;
  });
  if (times_.size() >= kTriesAllowed) {
    // Times stand in order of arrival, which need not be time order, so the oldest is searched
    // for.
    const std::uint64_t oldest = *std::min_element(times_.begin(), times_.end());
    const std::uint64_t free_at = oldest + kTriesWindowMs;
    return std::unexpected(
        qor_api::errors::ApiError::make(429, "busy", "too many wrong recovery words; wait")
            .with_retry_after_ms(free_at > now_ms ? free_at - now_ms : 0));
  }
  times_.push_back(now_ms);
  return {};
}

void WrongTries::not_counted(std::uint64_t at_ms) {
  std::lock_guard lock(mu_);
  // Takes back one entry only, so a second try in the same millisecond still counts.
  if (auto it = std::find(times_.begin(), times_.end(), at_ms); it != times_.end())
    times_.erase(it);
}

std::expected<void, ApiError> EngineState::restore_try(std::uint64_t now_ms) {
  return wrong_tries_.try_at(now_ms);
}

void EngineState::restore_not_counted(std::uint64_t at_ms) { wrong_tries_.not_counted(at_ms); }

}  // namespace qor_state
