#pragma once
// Changes that run once per Idempotency-Key: a request sent again with the
// same key and body within ten minutes gets the first answer and changes
// nothing more. Every change runs under the memory's one lock, so album
// and rule changes run one at a time.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"

namespace qor_api::idempotency {

using errors::ApiError;

inline constexpr std::int64_t kKeepMs = 600'000;

class Remembered {
 public:
  using Result = std::expected<nlohmann::json, ApiError>;
  using Operation = std::function<Result()>;

  // Runs `op` under the lock unless `key` was used within 10 minutes: with
  // an equal body the remembered answer, with another 409 "conflict".
  // Successes with a key are remembered; failures are not.
  Result once(const std::optional<std::string>& key, const nlohmann::json& body,
              std::int64_t now_ms, const Operation& op);

 private:
  struct Kept {
    nlohmann::json body;
    nlohmann::json answer;
    std::int64_t at_ms = 0;
  };
  std::mutex mu_;
  std::map<std::string, Kept> kept_;
};

}  // namespace qor_api::idempotency
