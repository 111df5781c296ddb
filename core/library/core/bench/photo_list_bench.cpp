// A page of 100 of the photo list with its totals, read through the
// library, on libraries of 20,000 and 200,000 photos; beside the sqlite3
// tool running the same page's SELECT alone, the text and values the index
// builds for it, on the same file with its indexes (".timer on", processor
// time), and that SELECT with the query of each photo's previews the page
// also runs; rounds alternating between the two, medians reported. Also
// the first page after a write, which counts the totals again. The pages
// walked have both preview files on disk, which the page checks: first
// files no page has checked yet, as the first sight of new previews, then
// the same pages again, files the library found whole before, as after
// the upkeep pass of the open's full scan or an earlier visit.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_family.hpp"
#include "bench_library.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/media/previews/names.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "sqlite3_timing.hpp"

namespace {

namespace fs = std::filesystem;
using qor_library::core::Library;
using qor_library::core::PhotoQuery;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "photo_list_bench: %s failed\n", what);
    std::exit(1);
  }
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Pages walked from the first by one run of the longest benchmark.
constexpr int kPagesWithFiles = 32;

struct Bench {
  qor_testkit::TempDir dir{"qor-photo-list-bench"};
  fs::path folder = dir.path() / "Photos";
  std::optional<Library> library;
  int photos = 0;
  // Whether a walk of the pages has checked their files.
  bool walked = false;

  // The pages a benchmark walks, untimed.
  void walk_once() {
    PhotoQuery q;
    q.limit = 100;
    for (int p = 0; p < kPagesWithFiles; ++p) {
      auto page = library->photos(q);
      must(page.has_value() && page->next_cursor.has_value(), "page");
      q.cursor = page->next_cursor;
    }
    walked = true;
  }

  explicit Bench(int n) : photos(n) {
    qor_record::ids::DeviceId me;
    me.bytes.fill(1);
    const qor_library::qordir::QorPaths paths{folder};
    fs::create_directories(paths.root);
    const auto sfs = qor_files::SafeFs::make(qor_clock::SystemClock::shared());
    must(sfs.write_json(paths.family_json, qor_library::core::bench::bench_family(me)).has_value(),
         "family.json");
    qor_library::core::LibraryConfig config;
    config.photo_folder = folder;
    config.engine_version = "bench";
    config.host = "bench";
    config.device = me;
    config.known = true;
    auto opened = Library::open_with(std::move(config), {}, false);
    must(opened.has_value(), "open");
    library.emplace(std::move(opened->library));
    auto filled = library->with_index([n](qor_library::index::Index& ix) {
      auto& c = ix.conn();
      auto r = c.exec(qor_library::index::bench::library_fill_sql(n, n / 4));
      // As the engine does after the scan that finds them.
      if (r) {
        auto renewed = qor_library::index::refresh_statistics(c);
        if (!renewed) return qor_library::index::Result<void>(std::unexpected(renewed.error()));
      }
      if (r) r = c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      return r;
    });
    must(filled.has_value(), "fill");
    // Whole preview files of both sizes for the pages the benchmark walks,
    // so that a page checks real files as it does in a library.
    PhotoQuery q;
    q.limit = 100;
    const std::string body = "\xFF\xD8" + std::string(1000, 'j') + "\xFF\xD9";
    for (int p = 0; p < kPagesWithFiles; ++p) {
      auto page = library->photos(q);
      must(page.has_value() && page->next_cursor.has_value(), "page to give files");
      for (const auto& item : page->items) {
        for (std::uint32_t px : {320u, 1600u}) {
          const auto path = qor_media::previews::preview_path(paths.previews, item.row.hash, px);
          fs::create_directories(path.parent_path());
          std::ofstream(path, std::ios::binary) << body;
        }
      }
      q.cursor = page->next_cursor;
    }
  }
};

Bench& bench(std::int64_t photos) {
  static Bench small(20'000);
  static Bench large(200'000);
  return photos == 20'000 ? small : large;
}

// Pages of 100 walked from the first one, each round a page of ours then
// the sqlite3 tool's query of the same page.
void walk_pages(benchmark::State& state, Bench& b) {
  std::vector<double> ours, theirs, theirs_with_previews;
  PhotoQuery q;
  q.limit = 100;
  std::optional<qor_library::index::PhotoCursor> after;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto page = b.library->photos(q);
    ours.push_back(ms_since(t0));
    must(page.has_value() && page->items.size() == 100 &&
             page->total == static_cast<std::uint64_t>(b.photos) &&
             page->items.front().previews.size() == 2 && page->items.back().previews.size() == 2,
         "page");
    q.cursor = page->next_cursor;
    state.PauseTiming();
    const auto same = qor_library::index::photo_page_query(q.filter(), after, 100, false);
    theirs.push_back(qor_library::index::bench::sqlite3_best_ms(
        b.library->index_path(), b.dir.path(), {same.sql}, 5, same.values));
    std::vector<std::string> statements = {same.sql};
    for (const auto& item : page->items) {
      std::string hex;
      for (auto x : item.row.hash.bytes) hex += fmt::format("{:02X}", x);
      statements.push_back(
          fmt::format("SELECT px FROM previews WHERE hash = x'{}' ORDER BY px", hex));
    }
    theirs_with_previews.push_back(qor_library::index::bench::sqlite3_best_ms(
        b.library->index_path(), b.dir.path(), statements, 5, same.values));
    after = qor_library::index::PhotoCursor::after(page->items.back().row);
    state.ResumeTiming();
  }
  state.counters["median_ms"] = median(ours);
  state.counters["sqlite3_median_ms"] = median(theirs);
  state.counters["ratio_to_sqlite3"] = median(ours) / median(theirs);
  state.counters["sqlite3_with_previews_median_ms"] = median(theirs_with_previews);
  state.counters["ratio_to_sqlite3_with_previews"] = median(ours) / median(theirs_with_previews);
}

// Files no page has checked yet: each one is read. arg: the library's size.
void BM_PageFirstSightVsSqlite3(benchmark::State& state) {
  auto& b = bench(state.range(0));
  must(!b.walked, "a first walk");
  b.walked = true;
  walk_pages(state, b);
}

// The same pages again: files found whole before are known by their stat.
void BM_PageWithTotalsVsSqlite3(benchmark::State& state) {
  auto& b = bench(state.range(0));
  if (!b.walked) b.walk_once();
  walk_pages(state, b);
}

void both_sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("photos")->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
}
// In this order: the first walk of each library checks its files first.
BENCHMARK(BM_PageFirstSightVsSqlite3)->Apply(both_sizes)->Iterations(30);
BENCHMARK(BM_PageWithTotalsVsSqlite3)->Apply(both_sizes)->Iterations(30);

// The first page after each write: the totals are counted again.
void BM_FirstPageAfterAWrite(benchmark::State& state) {
  auto& b = bench(state.range(0));
  std::vector<double> ours;
  PhotoQuery q;
  q.limit = 100;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto wrote = b.library->with_index([&](qor_library::index::Index& ix) {
      return ix.conn().exec(fmt::format(
          "UPDATE photos SET received_ms = received_ms + 1 WHERE hash = (SELECT hash FROM photos "
          "LIMIT 1 OFFSET {})",
          ++n));
    });
    must(wrote.has_value(), "write");
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto page = b.library->photos(q);
    ours.push_back(ms_since(t0));
    must(page.has_value() && page->items.size() == 100, "page");
  }
  state.counters["median_ms"] = median(ours);
}
BENCHMARK(BM_FirstPageAfterAWrite)->Apply(both_sizes)->Iterations(10);

}  // namespace
