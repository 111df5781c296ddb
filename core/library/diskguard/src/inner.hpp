#pragma once
// The state that copies of a guard and its reservations share.

#include <mutex>

#include "qor/library/diskguard/guard.hpp"

namespace qor_library::diskguard {

struct DiskGuard::Inner {
  std::filesystem::path folder;
  std::optional<std::filesystem::path> marker;
  SharedSpaceSource space;
  qor_clock::SharedClock clock;
  DiskGuardSettings settings;

  mutable std::mutex mu;
  std::uint64_t reserved = 0;  // under mu
  bool stopped = false;        // under mu

  // The guard's volume, read outside the mutex: a slow file system must not
  // hold up writers that only report progress.
  Result<Space> read() const;
  // Decides the level from a fresh reading and moves between running and
  // stopped, keeping the marker in step. `mu` must be held.
  DiskStatus evaluate(const Space& space);
  // Gives bytes back (not below 0).
  void release(std::uint64_t bytes) noexcept;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// The marker's file operations. Their failures are dropped on purpose: a
// marker that cannot be written costs only the memory of the stop across
// a restart, never a refused or failed write.
namespace marker {
bool exists(const std::filesystem::path& path);
void write(const std::filesystem::path& path);
void remove(const std::filesystem::path& path);
}  // namespace marker

}  // namespace qor_library::diskguard
