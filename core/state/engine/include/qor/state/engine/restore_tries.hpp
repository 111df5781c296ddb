#pragma once
// The limit on wrong recovery words, shared by the restores and the key
// replacement: five counted tries within ten minutes, then a wait until the
// oldest of them ages out. Tries whose words were right are taken back.

#include <cstdint>
#include <expected>
#include <mutex>
#include <vector>

#include "qor/api/errors/api_error.hpp"

namespace qor_state {

inline constexpr std::uint64_t kTriesWindowMs = 600'000;
inline constexpr std::size_t kTriesAllowed = 5;

class WrongTries {
 public:
  // Records a try at `now_ms`, or 429 "busy" with `retry_after_ms` when
  // five counted tries are younger than the window; nothing is recorded
  // then. A try recorded after `now_ms` (the clock went back) has age 0.
  std::expected<void, qor_api::errors::ApiError> try_at(std::uint64_t now_ms);
  // Takes back the first try recorded at `at_ms`, if any.
  void not_counted(std::uint64_t at_ms);

 private:
  std::mutex mu_;
  std::vector<std::uint64_t> times_;
};

}  // namespace qor_state
