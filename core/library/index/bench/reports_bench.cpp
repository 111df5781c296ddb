// Filing the reports of a first scan: one open report per new file, each
// looked up by its key before it is written, all in one transaction. Run on
// the current file and on one without the open reports' key index (the form
// older files had before they were upgraded), at two sizes, so that the
// growth shows. The sqlite3 tool runs the same lookups and inserts on a
// file of the same form in the same run, as the reference.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qor/library/index/index.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qor_library::index::Index;
using qor_library::index::MetaInit;

constexpr std::int64_t kNow = 1'780'000'000'000;
constexpr std::uint8_t kNotFromAPhone = 3;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "reports_bench: %s failed\n", what);
    std::exit(1);
  }
}

std::string rel_path(std::int64_t i) { return fmt::format("Person{}/2024/IMG_{}.JPG", i % 100, i); }

// A new index file; without the key index when `keyed` is false.
Index fresh(const fs::path& path, bool keyed) {
  auto opened = Index::open(path, MetaInit{"f", "d", "i", "bench"}, kNow);
  must(opened.has_value(), "open");
  Index ix = std::move(opened->first);
  if (!keyed) must(ix.conn().exec("DROP INDEX reports_open_key").has_value(), "drop index");
  return ix;
}

double sqlite3_ms(const fs::path& db, const fs::path& script) {
  const std::string cmd =
      fmt::format("sqlite3 '{}' < '{}' > /dev/null", db.string(), script.string());
  const auto t0 = std::chrono::steady_clock::now();
  must(std::system(cmd.c_str()) == 0, "sqlite3");
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_FirstScanReports(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const bool keyed = state.range(1) != 0;
  double ours = 0;
  double tool = 0;
  for (auto _ : state) {
    qor_testkit::TempDir dir("qor-reports-bench");
    {
      Index ix = fresh(dir.path() / "ours.sqlite", keyed);
      const auto t0 = std::chrono::steady_clock::now();
      auto filed = ix.with_tx([&](Index& x) -> qor_library::index::Result<void> {
        for (std::int64_t i = 0; i < n; ++i) {
          if (auto r = x.add_report(kNotFromAPhone, std::nullopt, rel_path(i), kNow); !r) {
            return std::unexpected(r.error());
          }
        }
        return {};
      });
      ours +=
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      must(filed.has_value(), "add_report");
    }
    const fs::path theirs = dir.path() / "theirs.sqlite";
    { Index ix = fresh(theirs, keyed); }
    const fs::path script = dir.path() / "reports.sql";
    {
      std::ofstream out(script);
      out << "BEGIN;\n";
      for (std::int64_t i = 0; i < n; ++i) {
        const std::string p = rel_path(i);
        out << fmt::format(
            "INSERT INTO reports (kind, hash, rel_path, created_ms) SELECT {0}, NULL, '{1}', {2} "
            "WHERE NOT EXISTS "
            "(SELECT 1 FROM reports WHERE kind = {0} AND hash IS NULL AND rel_path IS '{1}' AND "
            "answered_ms IS "
            "NULL);\n",
            kNotFromAPhone, p, kNow);
      }
      out << "COMMIT;\n";
    }
    tool += sqlite3_ms(theirs, script);
  }
  const auto iters = static_cast<double>(state.iterations());
  state.counters["ms"] = ours / iters;
  state.counters["reports_per_s"] = static_cast<double>(n) * iters * 1000.0 / ours;
  state.counters["sqlite3_ms"] = tool / iters;
  state.counters["ratio_to_sqlite3"] = ours / tool;
}
// {reports, keyed}: the upgraded file at 10,000 and 100,000; the old form
// at 10,000 and 20,000.
BENCHMARK(BM_FirstScanReports)
    ->Args({10'000, 1})
    ->Args({100'000, 1})
    ->Args({10'000, 0})
    ->Args({20'000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
