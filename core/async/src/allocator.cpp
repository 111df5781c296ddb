#include "qor/async/allocator.hpp"

#include <malloc.h>

namespace qor_async {

namespace {
constexpr int kMmapThreshold = 4 << 20;
constexpr int kTrimThreshold = 8 << 20;
}  // namespace

bool keep_freed_memory_for_reuse() {
  // Setting the map threshold also ends the library's own moving of it,
  // which would otherwise climb with the first large frees.
  const bool mapped = ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1;
  const bool trimmed = ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1;
  return mapped && trimmed;
}

}  // namespace qor_async
