#pragma once
// The pool of read-only index handles that the screens' reads use, so that
// they do not queue behind writes and scans. At most 8 handles wait idle
// and at most 16 are lent out at once; a read that finds 16 in use waits
// for one to come back.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "qor/library/index/index.hpp"

namespace qor_library::core {

inline constexpr std::size_t kIdleReaders = 8;
inline constexpr std::uint64_t kReadersInUse = 16;
inline constexpr std::chrono::milliseconds kSlowRead{300};
inline constexpr std::chrono::milliseconds kSlowWarmUp{300};

struct ReaderPool {
  std::mutex mu;
  // Signalled each time a slot is given back.
  std::condition_variable freed;
  std::vector<qor_library::index::Index> handles;
  std::uint64_t in_use = 0;
  // Reads waiting for a slot now (for diagnostics and tests).
  std::uint64_t waiting = 0;

  // Counts one more in use, waiting while 16 are; the last idle handle,
  // when there is one. Gives `in_use` after taking the slot.
  std::pair<std::optional<qor_library::index::Index>, std::uint64_t> take();
  // Counts one less in use (not below 0) and keeps `handle` when fewer
  // than 8 are idle; otherwise it is closed here. Wakes one waiting read.
  void give_back(std::optional<qor_library::index::Index> handle);

  struct Counts {
    std::size_t idle = 0;
    std::uint64_t in_use = 0;
    std::uint64_t waiting = 0;
  };
  Counts counts();
};

// The time parts of one pooled read.
struct ReadParts {
  std::chrono::nanoseconds slot_wait{0};
  std::chrono::nanoseconds open{0};
  std::chrono::nanoseconds file_open{0};
  std::chrono::nanoseconds first_read{0};
  std::chrono::nanoseconds read{0};
  std::chrono::nanoseconds shared_handle_wait{0};
  std::uint64_t handles_in_use = 0;
  bool opened_new_handle = false;

  // Logs "slow index read" when `total` is 300 ms or more.
  void report(const std::filesystem::path& index_path, std::chrono::nanoseconds total,
              bool fell_back) const;
};

// The first call in the life of the process logs that reads use the
// shared handle; later calls do nothing.
void note_reader_fallback(std::string_view why);

// Warns that a read handle whose transaction could not be rolled back was
// closed instead of going back to the pool.
void note_handle_not_rolled_back();

// Whole milliseconds of a duration, negative ones as 0.
std::uint64_t whole_ms(std::chrono::nanoseconds d);

}  // namespace qor_library::core
