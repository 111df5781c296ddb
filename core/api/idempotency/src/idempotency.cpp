#include "qor/api/idempotency/idempotency.hpp"

namespace qor_api::idempotency {
namespace {

using nlohmann::json;

bool fresh(std::int64_t at_ms, std::int64_t now_ms) {
  // A clock that went back counts the entry as fresh; a difference past the
  // 64-bit range is far in one direction or the other.
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now_ms, at_ms, &age)) return now_ms < at_ms;
  return age < kKeepMs;
}

}  // namespace

bool same_request(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    // Signed and unsigned whole numbers differ only in how the parser stored
    // them, so they compare by value.
    return a.is_number_float() == b.is_number_float() && a == b;
  }
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_request(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_request(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

Remembered::Result Remembered::once(const std::optional<std::string>& key, const json& request,
                                    std::int64_t now_ms, const Operation& op) {
  std::lock_guard edit(edit_lock_);
  if (key) {
    std::lock_guard lock(answers_mu_);
    if (auto it = answers_.find(*key); it != answers_.end() && fresh(it->second.at_ms, now_ms)) {
      if (same_request(it->second.request, request)) return it->second.answer;
      return std::unexpected(
          ApiError::conflict("this Idempotency-Key was used for another request"));
    }
  }
  auto answer = op();
  if (!answer || !key) return answer;
  std::lock_guard lock(answers_mu_);
  std::erase_if(answers_, [&](const auto& kv) { return !fresh(kv.second.at_ms, now_ms); });
  answers_.insert_or_assign(*key, RememberedAnswer{request, now_ms, *answer});
  return answer;
}

}  // namespace qor_api::idempotency
