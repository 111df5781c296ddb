#pragma once
// Running independent pieces of one job on every processor, for work that
// is heavy and has no order of its own (checking the signatures of a log
// being read). The caller's thread takes part; the helper threads live only
// for the call.

#include <cstddef>
#include <functional>

namespace qor_record::parallel {

// How many threads `for_each_index` uses at most: the processors this
// process may run on, and at least 1.
std::size_t max_threads();

// Calls `fn(i)` once for every i in [0, n), in chunks of `grain` indexes
// taken in turn by up to `threads` threads (0: max_threads()), and returns
// when every call has returned. Runs on the caller's thread alone when
// there is at most one chunk. The first exception thrown by a call is
// thrown again here, after the other threads have stopped.
void for_each_index(std::size_t n, std::size_t grain, const std::function<void(std::size_t)>& fn,
                    std::size_t threads = 0);

}  // namespace qor_record::parallel
