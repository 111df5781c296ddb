#pragma once
// For a case that forks: a fork copies only the thread that calls it, so a
// child made while other threads run may inherit a lock one of them held and
// never get it. ctest runs several suites in one process, and the cases run
// before may leave threads behind (pools that end with their process), so
// such a case runs itself again in a process of its own when it meets them.

namespace qor_testing {

// The number of threads of this process now.
int threads_here();

// Runs the case now running again, alone in a new process of this program
// (its output goes where this one's does), and gives that process's exit
// code: 0 when it passed, 77 when it skipped. A case already run this way
// that still meets other threads fails there rather than run again.
int run_this_case_alone();

}  // namespace qor_testing

// In a case that forks, before it starts any thread or fork of its own:
// where other threads run, the case is run alone and its outcome taken as
// this one's.
#define QOR_FORK_ALONE()                                                               \
  do {                                                                                 \
    if (::qor_testing::threads_here() != 1) {                                          \
      const int qor_alone_code = ::qor_testing::run_this_case_alone();                 \
      if (qor_alone_code == 77) GTEST_SKIP() << "skipped when run alone";              \
      ASSERT_EQ(qor_alone_code, 0) << "the case failed when run alone (output above)"; \
      return;                                                                          \
    }                                                                                  \
  } while (false)
