// Pages of the photo list on indexes of 20,000 and 200,000 photos: the
// first page and one half-way down, with no filter, one person, and persons
// + a local month + a folder; the calendar's months; and the totals of the
// whole list, each read on a warm read handle. The sqlite3 tool runs the
// statements the index itself runs (their text from the index's own query
// builders, with the same values) on the same file, with its indexes, in
// the same program (".timer on", best of five) as the reference: both sides
// walk the same plan, so the ratio is what the index adds to SQLite.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qor/library/index/index.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "sqlite3_timing.hpp"

namespace {

namespace fs = std::filesystem;
using qor_library::index::BoundQuery;
using qor_library::index::Index;
using qor_library::index::MetaInit;
using qor_library::index::PhotoCursor;
using qor_library::index::PhotoFilter;

constexpr std::int64_t kNow = 1'780'000'000'000;
constexpr std::uint64_t kPage = 100;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "photo_page_bench: %s failed\n", what);
    std::exit(1);
  }
}

// Four persons with a phone folder each; a photo every ten minutes from
// September 2020, so each local month holds about 4,400 photos at either
// size.
struct Library {
  qor_testkit::TempDir dir{"qor-photo-page-bench"};
  fs::path path = dir.path() / "index.sqlite";
  std::optional<Index> reader;

  explicit Library(int photos) {
    {
      auto opened = Index::open(path, MetaInit{"f", "d", "i", "bench"}, kNow);
      must(opened.has_value(), "open");
      auto& c = opened->first.conn();
      const std::string fill = fmt::format(R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
INSERT INTO photos (hash, size, person, source_device, source, media, mime, original_name, capture_ms, capture_local,
  capture_offset_min, capture_source, lat_e7, lon_e7, width, height, received_ms, status)
SELECT randomblob(32), 1000000 + i * 37,
  CASE i % 4 WHEN 0 THEN x'00000000000000000000000000000000' WHEN 1 THEN x'01010101010101010101010101010101'
    WHEN 2 THEN x'02020202020202020202020202020202' ELSE x'03030303030303030303030303030303' END,
  zeroblob(32), 1, 1, 'image/jpeg', 'IMG_' || i || '.JPG',
  1600000000000 + i * 600000, strftime('%Y-%m-%dT%H:%M:%S.000', 1600000000 + i * 600, 'unixepoch'), 0, 1,
  480000000 + i, 110000000 + i, 4032, 3024, 1700000000000 + i, 1 FROM n;
INSERT INTO files (rel_path, area, size, mtime_ms, file_id, hash, state, scan_gen, first_seen_ms)
SELECT CASE substr(person, 1, 1) WHEN x'00' THEN 'Anna' WHEN x'01' THEN 'Ben' WHEN x'02' THEN 'Cleo' ELSE 'Dan' END
  || '/Phone/' || substr(capture_local, 1, 4) || '/' || substr(capture_local, 6, 2) || '/' || original_name,
  1, size, capture_ms, randomblob(16), hash, 1, 1, received_ms FROM photos;
COMMIT;
)sql",
                                           photos);
      must(c.exec(fill).has_value(), "fill");
      // As the engine does after the scan or at the open that finds them.
      must(qor_library::index::refresh_statistics(c).value_or(false), "statistics");
      must(c.exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value(), "checkpoint");
    }
    auto r = Index::open_reader_timed(path);
    must(r.has_value(), "reader");
    reader.emplace(std::move(r->first));
    must(reader->read_ahead().has_value(), "read ahead");
  }
};

Library& library(std::int64_t photos) {
  static Library small(20'000);
  static Library large(200'000);
  return photos == 20'000 ? small : large;
}

// A month both sizes hold.
PhotoFilter narrow_filter() {
  PhotoFilter f;
  qor_record::ids::PersonId anna, ben;
  ben.bytes.fill(1);
  f.persons = {anna, ben};
  f.local_from = "2020-11";
  f.local_to = "2020-11";
  f.folders = {"Anna/Phone"};
  return f;
}

PhotoFilter one_person() {
  PhotoFilter f;
  qor_record::ids::PersonId cleo;
  cleo.bytes.fill(2);
  f.persons = {cleo};
  return f;
}

PhotoFilter filter_of(std::int64_t which) {
  if (which == 1) return one_person();
  if (which == 2) return narrow_filter();
  return {};
}

// The cursor after `position` photos of the filter's list.
std::optional<PhotoCursor> cursor_at(Library& lib, const PhotoFilter& filter,
                                     std::uint64_t position) {
  if (position == 0) return std::nullopt;
  auto r = lib.reader->list_photos_filtered(filter, std::nullopt, position, false, false);
  must(r.has_value() && r->rows.size() == position, "deep cursor");
  return PhotoCursor::after(r->rows.back());
}

// The statement run by the sqlite3 tool on the library's file, five times;
// the best run in ms of processor time.
double sqlite3_best_ms(Library& lib, const BoundQuery& q) {
  return qor_library::index::bench::sqlite3_best_ms(lib.path, lib.dir.path(), {q.sql}, 5, q.values);
}

// The tool lacks the index's own saturating sum; SUM gives the same
// number below 2^63 and costs the same.
BoundQuery for_the_tool(BoundQuery q) {
  for (std::size_t at; (at = q.sql.find("qor_sum_sat(")) != std::string::npos;)
    q.sql.replace(at, 11, "SUM");
  return q;
}

void report(benchmark::State& state, double ours_ms, double sqlite3_ms) {
  state.counters["ms"] = ours_ms;
  state.counters["sqlite3_ms"] = sqlite3_ms;
  state.counters["ratio_to_sqlite3"] = sqlite3_ms > 0 ? ours_ms / sqlite3_ms : 0;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Times `run` (which returns whether its answer was whole) per iteration.
template <class F>
double timed_ms(benchmark::State& state, F&& run) {
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = run();
    total += ms_since(t0);
    must(ok, "read");
  }
  return total / static_cast<double>(state.iterations());
}

// args: the library's size; 0 no filter, 1 one person, 2 the narrow
// filter; the page's position (0, or half of what the filter holds).
// The totals are left to the caller, which keeps them between writes, as
// the photo route's page does.
void BM_Page(benchmark::State& state) {
  auto& lib = library(state.range(0));
  const PhotoFilter filter = filter_of(state.range(1));
  const auto cursor = cursor_at(lib, filter, static_cast<std::uint64_t>(state.range(2)));
  const double ours = timed_ms(state, [&] {
    auto page = lib.reader->list_photos_filtered(filter, cursor, kPage, false, false);
    return page.has_value() && page->rows.size() == kPage;
  });
  report(state, ours, sqlite3_best_ms(lib, photo_page_query(filter, cursor, kPage, false)));
}

void BM_Calendar(benchmark::State& state) {
  auto& lib = library(state.range(0));
  const PhotoFilter filter = filter_of(state.range(1));
  const double ours = timed_ms(state, [&] {
    auto months = lib.reader->calendar_filtered(filter, false);
    return months.has_value() && !months->empty();
  });
  report(state, ours, sqlite3_best_ms(lib, calendar_query(filter, false)));
}

void BM_Totals(benchmark::State& state) {
  auto& lib = library(state.range(0));
  const PhotoFilter filter = filter_of(state.range(1));
  const double ours = timed_ms(state, [&] {
    auto totals = lib.reader->photo_totals(filter, false);
    return totals.has_value() && totals->count > 0;
  });
  report(state, ours, sqlite3_best_ms(lib, for_the_tool(photo_totals_query(filter, false))));
}

// At both sizes: the first page and one half-way down each filter's list
// (a person holds a quarter of the photos; the narrow filter about 1,100).
void pages(benchmark::internal::Benchmark* b) {
  b->ArgNames({"photos", "filter", "from"});
  for (const std::int64_t n : {20'000, 200'000}) {
    b->Args({n, 0, 0})->Args({n, 0, n / 2})->Args({n, 1, 0})->Args({n, 1, n / 8});
    b->Args({n, 2, 0})->Args({n, 2, 500});
  }
  b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Page)->Apply(pages);

// Both sizes, with no filter and with one person.
void sizes_and_filters(benchmark::internal::Benchmark* b) {
  b->ArgNames({"photos", "filter"})
      ->ArgsProduct({{20'000, 200'000}, {0, 1}})
      ->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Calendar)->Apply(sizes_and_filters);
BENCHMARK(BM_Totals)->Apply(sizes_and_filters);

}  // namespace
