#pragma once
// The paths this program changed in the last 30 seconds, so that the folder
// watcher can tell the program's own changes from a person's.

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "qor/clock/clock.hpp"

namespace qor_files {

class OwnChanges {
 public:
  static constexpr std::chrono::seconds kWindow{30};

  // Shared by every copy of a `SafeFs`.
  static std::shared_ptr<OwnChanges> make(qor_clock::SharedClock clock);
  explicit OwnChanges(qor_clock::SharedClock clock) : clock_(std::move(clock)) {}

  // Counts the path as an own change until 30 s from now. Entries whose
  // window has ended are dropped here too, so the record stays small even
  // when nobody asks it.
  void note(const std::filesystem::path& path);
  // Whether the path was noted within the last 30 s. Paths compare
  // component by component and are not normalised otherwise.
  bool is_own(const std::filesystem::path& path);

  // Entries held, ended or not (for tests and diagnostics).
  std::size_t size() const;

 private:
  void prune(qor_clock::MonoTime now);

  qor_clock::SharedClock clock_;
  mutable std::mutex mu_;
  std::map<std::filesystem::path, qor_clock::MonoTime> expiry_;
  // Every note in the order made, so expiries only grow along it and
  // pruning stops at the first entry still in its window. A note that was
  // renewed later leaves an older item here that pruning skips.
  std::deque<std::pair<qor_clock::MonoTime, std::filesystem::path>> order_;
};

}  // namespace qor_files
