/*
 * Installs callbacks on SQLite connections as they open and lets scoped objects switch their
 * effects on and off. The callbacks get no user pointer, so they work from state shared by the
 * whole process: atomics for the switches, a mutex for the prefix and the recorded statements.
 * install_sqlite_hooks() has to run before the connection under test is opened.
 */
#include "sqlite_hooks.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace qor_library::index::test {

namespace {

std::mutex g_mu;
std::string g_prefix;
std::vector<TracedStatement> g_traced;
std::atomic<bool> g_tracing{false};
std::atomic<bool> g_refuse{false};

int on_trace(unsigned mask, void*, void* p, void* x) {
  if (mask != SQLITE_TRACE_STMT || !g_tracing) return 0;
  auto* stmt = static_cast<sqlite3_stmt*>(p);
  const char* sql = static_cast<const char*>(x);
  std::lock_guard lock(g_mu);
  if (std::string_view(sql).starts_with(g_prefix)) {
    g_traced.push_back(TracedStatement{sql, ::sqlite3_bind_parameter_count(stmt)});
  }
  return 0;
}

// A non-zero result makes SQLite turn the COMMIT into a ROLLBACK.
int on_commit(void*) { return g_refuse ? 1 : 0; }

void hang(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const int fd = ::sqlite3_value_int(argv[0]);
  const char byte = 'x';
  (void)!::write(fd, &byte, 1);
  // pause() returns once a signal handler has run, so the loop goes back to waiting.
  for (;;) ::pause();
  ::sqlite3_result_null(ctx);
}

int hook_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  ::sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_trace, nullptr);
  ::sqlite3_commit_hook(db, on_commit, nullptr);
  ::sqlite3_create_function_v2(db, "qor_test_hang", 1, SQLITE_UTF8, nullptr, hang, nullptr, nullptr,
                               nullptr);
  return SQLITE_OK;
}

}  // namespace

void install_sqlite_hooks() {
  static std::once_flag once;
  std::call_once(once,
                 [] { ::sqlite3_auto_extension(reinterpret_cast<void (*)()>(hook_connection)); });
}

// A new trace replaces the shared prefix and drops what an earlier one recorded.
StatementTrace::StatementTrace(std::string prefix) {
  std::lock_guard lock(g_mu);
  g_prefix = std::move(prefix);
  g_traced.clear();
  g_tracing = true;
}

StatementTrace::~StatementTrace() { g_tracing = false; }

std::vector<TracedStatement> StatementTrace::statements() const {
  std::lock_guard lock(g_mu);
  return g_traced;
}

RefuseCommits::RefuseCommits() { g_refuse = true; }
RefuseCommits::~RefuseCommits() { g_refuse = false; }

}  // namespace qor_library::index::test
