#pragma once
// Changes that run once per Idempotency-Key: a request sent again with the
// same key and body within ten minutes gets the first answer and changes
// nothing more. Every change runs under the memory's one edit lock, so album
// and rule changes run one at a time.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"

namespace qor_api::idempotency {

using errors::ApiError;

inline constexpr std::int64_t kKeepMs = 600'000;

// Structural equality of two JSON values in which numbers are equal only
// when both are whole numbers or both are fractional: a retry that sends 1.0
// where the first request sent 1 is another request. Object members match in
// any order.
bool same_request(const nlohmann::json& a, const nlohmann::json& b);

class Remembered {
 public:
  using Result = std::expected<nlohmann::json, ApiError>;
  using Operation = std::function<Result()>;

  // Runs `op` under the edit lock unless `key` was used within 10 minutes:
  // with the same request the remembered answer, with another 409
  // "conflict". Successes with a key are remembered; failures are not.
  // Without a key, `op` still waits for any edit in progress.
  Result once(const std::optional<std::string>& key, const nlohmann::json& request,
              std::int64_t now_ms, const Operation& op);

 private:
  struct RememberedAnswer {
    nlohmann::json request;
    std::int64_t at_ms = 0;
    nlohmann::json answer;
  };
  // Taken before `answers_mu_`, and held for the whole call.
  std::mutex edit_lock_;
  // Held only to look up or remember, never while an edit runs.
  std::mutex answers_mu_;
  std::unordered_map<std::string, RememberedAnswer> answers_;
};

}  // namespace qor_api::idempotency
