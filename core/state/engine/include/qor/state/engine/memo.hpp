#pragma once
// The memo of light answers: at most 64 keys, cleared whole when a new key
// would make 65, each answer stamped with the generation it was computed
// in. A forget raises the generation first, so an answer computed across
// it can neither be stored nor recalled.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace qor_state {

inline constexpr std::size_t kMemoKeys = 64;

class AnswerMemo {
 public:
  // The generation to pass to `remember` for an answer computed from now.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  std::optional<nlohmann::json> recall(std::string_view key, std::int64_t now_ms,
                                       std::int64_t max_age_ms) const;
  void remember(std::string_view key, nlohmann::json answer, std::uint64_t generation,
                std::int64_t now_ms);
  void forget();
  std::size_t size() const;

 private:
  struct Kept {
    std::int64_t at_ms;
    nlohmann::json answer;
    std::uint64_t generation;
  };
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex mu_;
  std::unordered_map<std::string, Kept> map_;
};

}  // namespace qor_state
