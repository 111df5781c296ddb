/*
 * The lookup, the operation and the storing of its answer share one hold of the mutex, so a second
 * request with the same key waits and then finds the first answer if that succeeded.
 */
#include "qor/api/idempotency/idempotency.hpp"

namespace qor_api::idempotency {
namespace {

bool expired(std::int64_t at_ms, std::int64_t now_ms) {
  // A clock that went back counts the entry as fresh.
  return now_ms > at_ms && now_ms - at_ms >= kKeepMs;
}

}  // namespace

Remembered::Result Remembered::once(const std::optional<std::string>& key,
                                    const nlohmann::json& body, std::int64_t now_ms,
                                    const Operation& op) {
  std::lock_guard lock(mu_);
  if (!key) return op();
  if (auto it = kept_.find(*key); it != kept_.end() && !expired(it->second.at_ms, now_ms)) {
    if (it->second.body == body) return it->second.answer;
    return std::unexpected(ApiError::conflict("this Idempotency-Key was used for another request"));
  }
  auto answer = op();
  if (!answer) return answer;
  // Only a keyed success sweeps out expired entries; until then they stay in the map but count as
  // absent.
  std::erase_if(kept_, [&](const auto& kv) { return expired(kv.second.at_ms, now_ms); });
  kept_.insert_or_assign(*key, Kept{body, *answer, now_ms});
  return answer;
}

}  // namespace qor_api::idempotency
