#pragma once
// The sqlite3 tool as the reference of a benchmark: it runs statements on
// the same file ("-readonly", ".timer on", output to /dev/null) and gives
// the best pass in ms of processor time (its wall clock shows whole ms
// only). Values bound to parameters are set with ".parameter set", so the
// tool runs the very text a query builder gave.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qor/library/index/sql_value.hpp"

extern char** environ;

namespace qor_library::index::bench {

// A value as the tool's ".parameter set" takes it.
inline std::string parameter_text(const SqlValue& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (const auto* t = std::get_if<std::string>(&v)) {
    std::string quoted = "\"'";
    for (char c : *t) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'\"";
  }
  if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&v)) {
    std::string hex = "x'";
    for (auto x : *b) hex += fmt::format("{:02X}", x);
    return hex + "'";
  }
  return "NULL";
}

// `statements` run `passes` times over, with `values` bound to ?1, ?2...;
// the sum of one pass, best of all. `work` is a folder for the script and
// the timings.
inline double sqlite3_best_ms(const std::filesystem::path& db, const std::filesystem::path& work,
                              const std::vector<std::string>& statements, int passes = 5,
                              const std::vector<SqlValue>& values = {}) {
  const auto fail = [](const char* what) {
    std::fprintf(stderr, "sqlite3 reference: %s failed\n", what);
    std::exit(1);
  };
  const std::filesystem::path script = work / "sqlite3-bench.sql";
  const std::filesystem::path timings = work / "sqlite3-timings.txt";
  {
    std::ofstream out(script);
    for (std::size_t k = 0; k < values.size(); ++k)
      out << ".parameter set ?" << k + 1 << " " << parameter_text(values[k]) << "\n";
    out << ".output /dev/null\n.timer on\n";
    for (int pass = 0; pass < passes; ++pass) {
      for (const auto& s : statements) out << s << ";\n";
    }
  }
  const std::string file = db.string(), read = ".read " + script.string();
  std::vector<char*> argv = {const_cast<char*>("sqlite3"), const_cast<char*>("-readonly"),
                             const_cast<char*>(file.c_str()), const_cast<char*>(read.c_str()),
                             nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, timings.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ) != 0)
    fail("starting sqlite3");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("sqlite3");

  std::ifstream in(timings);
  const std::regex line(R"(Run Time: real ([0-9.]+) user ([0-9.]+) sys ([0-9.]+))");
  std::vector<double> each;
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_search(text, m, line))
      each.push_back((std::stod(m[2]) + std::stod(m[3])) * 1000.0);
  }
  if (each.size() != statements.size() * static_cast<std::size_t>(passes)) fail("timings");
  double best = 1e300;
  for (int pass = 0; pass < passes; ++pass) {
    double sum = 0;
    for (std::size_t s = 0; s < statements.size(); ++s)
      sum += each[static_cast<std::size_t>(pass) * statements.size() + s];
    best = std::min(best, sum);
  }
  return best;
}

}  // namespace qor_library::index::bench
