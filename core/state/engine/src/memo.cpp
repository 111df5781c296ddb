/*
 * Keeps JSON answers by key, each stamped with its time and generation. A caller takes the
 * generation before working out an answer and hands it to remember, which drops the answer if
 * forget has run since. Recall applies both the generation and the age limit.
 */
#include "qor/state/engine/memo.hpp"

namespace qor_state {

std::optional<nlohmann::json> AnswerMemo::recall(std::string_view key, std::int64_t now_ms,
                                                 std::int64_t max_age_ms) const {
  const auto generation = this->generation();
  std::lock_guard lock(mu_);
  auto it = map_.find(std::string(key));
  if (it == map_.end() || it->second.generation != generation) return std::nullopt;
  // Subtracting in 128 bits: a clock set far back must not wrap around.
  const __int128 age = static_cast<__int128>(now_ms) - it->second.at_ms;
  if (age > max_age_ms) return std::nullopt;
  return it->second.answer;
}

void AnswerMemo::remember(std::string_view key, nlohmann::json answer, std::uint64_t generation,
                          std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  if (this->generation() != generation) return;
  std::string k(key);
  if (map_.size() >= kMemoKeys && !map_.contains(k)) map_.clear();
  map_.insert_or_assign(std::move(k), Kept{now_ms, std::move(answer), generation});
}

void AnswerMemo::forget() {
  // Raised before the lock is taken: a remember already past its check is cleared below, and a
  // later one sees the new number.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lock(mu_);
  map_.clear();
}

std::size_t AnswerMemo::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

}  // namespace qor_state
