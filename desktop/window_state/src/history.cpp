/*
 * Keeps a mutex-guarded list of normal places, oldest first, beside one maximized flag; track()
 * and seed() update them, and newest() joins the last entry with the flag.
 */
#include "qor/desktop/window_state/window_state.hpp"

namespace qor_desktop::window_state {

void History::track(std::uint64_t now_ms, const Observation& seen) {
  if (seen.minimized) return;
  std::lock_guard lock(mu_);
  if (seen.maximized.value_or(false)) {
    // Maximizing moves and resizes the window just before: those places
    // are not the one to come back to.
    maximized_ = true;
    // The last remaining entry stays however recent it is, so newest() still has a place to give.
    // With entries at 0, 1000 and 1400 and a maximize at 1450, the ages 50 and 450 are dropped and
    // 0 stays. An entry later than `now_ms` counts as age 0 instead of wrapping.
    while (entries_.size() > 1 &&
           now_ms - std::min(now_ms, entries_.back().at_ms) <= kMaximizeSettleMs) {
      entries_.pop_back();
    }
    return;
  }
  if (!seen.position || !seen.size) return;
  const auto [w, h] = *seen.size;
  if (w < kMinSide || h < kMinSide) return;
  maximized_ = false;
  entries_.push_back({now_ms, Place{seen.position->first, seen.position->second, w, h, false}});
  if (entries_.size() > kHistoryLength) entries_.pop_front();
}

std::optional<Place> History::newest() const {
  std::lock_guard lock(mu_);
  if (entries_.empty()) return std::nullopt;
  Place p = entries_.back().place;
  p.maximized = maximized_;
  return p;
}

void History::seed(const Place& place) {
  std::lock_guard lock(mu_);
  entries_.clear();
  Place p = place;
  p.maximized = false;
  entries_.push_back({0, p});
  maximized_ = place.maximized;
}

std::size_t History::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

History& history() {
  static History h;
  return h;
}

}  // namespace qor_desktop::window_state
