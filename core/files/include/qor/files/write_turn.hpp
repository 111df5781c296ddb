#pragma once
// Write turns: writes to one path are serialised across the whole process.
// Paths compare component by component, so two different spellings of one
// file get two turns.

#include <filesystem>
#include <memory>
#include <mutex>
#include <type_traits>

namespace qor_files {

namespace detail {
class TurnGuard {
 public:
  explicit TurnGuard(const std::filesystem::path& path);
  ~TurnGuard();
  TurnGuard(const TurnGuard&) = delete;
  TurnGuard& operator=(const TurnGuard&) = delete;

 private:
  std::shared_ptr<std::mutex> turn_;
  std::unique_lock<std::mutex> lock_;
};
}  // namespace detail

// Runs `action` while holding the path's write turn and returns its result.
template <class Action>
auto with_write_turn(const std::filesystem::path& path, Action&& action)
    -> std::invoke_result_t<Action&> {
  detail::TurnGuard guard(path);
  return action();
}

// Turns held or waited for right now (idle turns are forgotten).
std::size_t write_turns_in_use();

}  // namespace qor_files
