/*
 * Remembers for a limited time which paths this program changed itself. The map expiry_ answers
 * the question, while order_ lists the notes by age so that prune looks only at the front; mu_
 * guards both.
 */
#include "qor/files/own_changes.hpp"

namespace qor_files {

std::shared_ptr<OwnChanges> OwnChanges::make(qor_clock::SharedClock clock) {
  return std::make_shared<OwnChanges>(std::move(clock));
}

void OwnChanges::prune(qor_clock::MonoTime now) {
  while (!order_.empty() && order_.front().first < now) {
    auto it = expiry_.find(order_.front().second);
    // A path noted twice stands in order_ twice; the older entry must not erase the expiry that
    // the newer note has moved on.
    if (it != expiry_.end() && it->second < now) expiry_.erase(it);
    order_.pop_front();
  }
}

void OwnChanges::note(const std::filesystem::path& path) {
  const auto now = clock_->monotonic();
  const auto until = now.saturating_add(kWindow);
  std::lock_guard lock(mu_);
  prune(now);
  expiry_.insert_or_assign(path, until);
  order_.emplace_back(until, path);
}

bool OwnChanges::is_own(const std::filesystem::path& path) {
  const auto now = clock_->monotonic();
  std::lock_guard lock(mu_);
  prune(now);
  return expiry_.contains(path);
}

std::size_t OwnChanges::size() const {
  std::lock_guard lock(mu_);
  return expiry_.size();
}

}  // namespace qor_files
