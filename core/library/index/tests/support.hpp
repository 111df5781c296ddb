#pragma once
// Helpers shared by the index tests: the sqlite3 command-line tool as an
// independent reader of the files, a log sink that keeps events, and a
// quick way to open a fresh index.

#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "qor/applog/event.hpp"
#include "qor/library/index/index.hpp"

namespace qor_library::index::test {

inline std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs the sqlite3 tool on `db` and gives its standard output.
inline std::string sqlite3_cli(const std::filesystem::path& db, std::string_view sql) {
  const std::string cmd = "sqlite3 " + shell_quote(db.native()) + " " + shell_quote(sql) + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct LoggedEvent {
  std::string message;
  std::map<std::string, std::string> fields;
};

// Keeps every event of the index module; installed once per test program.
class CaptureSink final : public qor_applog::Sink {
 public:
  static CaptureSink& get() {
    static const std::shared_ptr<CaptureSink> sink = [] {
      auto s = std::make_shared<CaptureSink>();
      qor_applog::install_default_sink(s);
      return s;
    }();
    return *sink;
  }
  bool enabled(qor_applog::Level, std::string_view target) const override {
    return target == "qor_index::index";
  }
  void write(const qor_applog::Event& e) const override {
    LoggedEvent le{std::string(e.message), {}};
    for (const auto& f : e.fields) le.fields.emplace(std::string(f.name), f.value);
    std::lock_guard lock(mu_);
    events_.push_back(std::move(le));
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  std::vector<LoggedEvent> with_message(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<LoggedEvent> out;
    for (const auto& e : events_) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<LoggedEvent> events_;
};

inline MetaInit test_init() { return MetaInit{"ffamily", "ddevice", "instance-1", "0.1.0"}; }

inline constexpr std::int64_t kNow = 1'780'000'000'000;

// Opens (normally creates) the index at `path`, failing the test on error.
inline std::pair<Index, OpenReport> open_ok(const std::filesystem::path& path,
                                            std::int64_t now = kNow,
                                            const OpenOptions& options = {}) {
  auto r = Index::open(path, test_init(), now, options);
  if (!r) {
    ADD_FAILURE() << "open failed: " << r.error().message();
    std::abort();
  }
  return std::move(*r);
}

// Runs `child` in a forked process and gives its wait status.
template <class F>
int in_child(F&& child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    child();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace qor_library::index::test
