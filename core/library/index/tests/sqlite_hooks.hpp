#pragma once
// Hooks that tests put on every SQLite connection the program opens, to
// watch or disturb what the index does without a seam in its code: a trace
// of statements with their parameter counts, a commit hook that refuses
// commits, and a function that signals a pipe and then hangs (for killing a
// process at a known point).

#include <string>
#include <vector>

namespace qor_library::index::test {

// Registers the hooks for every connection opened afterwards.
void install_sqlite_hooks();

struct TracedStatement {
  std::string sql;
  int parameters = 0;
};

// While a `StatementTrace` lives, statements that begin with `prefix` are
// recorded.
class StatementTrace {
 public:
  explicit StatementTrace(std::string prefix);
  ~StatementTrace();
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;
  std::vector<TracedStatement> statements() const;
};

// While a `RefuseCommits` lives, every commit is turned into a rollback.
class RefuseCommits {
 public:
  RefuseCommits();
  ~RefuseCommits();
  RefuseCommits(const RefuseCommits&) = delete;
  RefuseCommits& operator=(const RefuseCommits&) = delete;
};

// The SQL function qor_test_hang(fd) writes one byte to `fd` and then
// waits for a signal for ever.

}  // namespace qor_library::index::test
