// Pages of the photo list on a 200,000-photo index: the first page and a
// deep one, with no filter and with persons + a local month + a folder, and
// the hashes of a 100,000-photo selection, each read on a warm read handle.
// The sqlite3 tool runs the same statements with the same values in the
// same program (".timer on", best of five) as the reference.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qor/index/index/index.hpp"
#include "qor/testkit/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qor_index::index::Index;
using qor_index::index::MetaInit;
using qor_index::index::PhotoCursor;
using qor_index::index::PhotoFilter;
using qor_index::index::SqlValue;

constexpr int kPhotos = 200'000;
constexpr std::int64_t kNow = 1'780'000'000'000;
// Rows per page, used both for our reads and as the LIMIT in the tool's statement; the two must
// agree for the ratio to mean anything.
constexpr std::uint64_t kPage = 100;

// Stops the program at the first failed step, in the loops as well as in the set-up, so no ratio
// is built on a broken run.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "photo_page_bench: %s failed\n", what);
    std::exit(1);
  }
}

// Four persons with a phone folder each; a photo every ten minutes from
// September 2020, so each local month holds about 4,400 photos.
struct Library {
  qor_testkit::TempDir dir{"qor-photo-page-bench"};
  fs::path path = dir.path() / "index.sqlite";
  // Empty until the index has been filled. Declared after dir, so it is destroyed first and the
  // handle is closed before the folder goes.
  std::optional<Index> reader;

  Library() {
    {
      // The write handle lives only in this block and is closed before the read handle opens.
      auto opened = Index::open(path, MetaInit{"f", "d", "i", "bench"}, kNow);
      must(opened.has_value(), "open");
      auto& c = opened->first.conn();
      // i % 4 picks the person and the person's first byte picks the folder, so the two agree.
      // Photo 5 has 5 % 4 = 1, so it belongs to x'01...' and lies under Ben/Phone, captured at
      // 1600003000000 ms. With an offset of 0, local time equals UTC.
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
                                           kPhotos);
      must(c.exec(fill).has_value(), "fill");
      // As the engine does after the scan or at the open that finds them.
      must(qor_index::index::refresh_statistics(c).value_or(false), "statistics");
      // Empties the write-ahead log into the main file, so that both our reader and the tool read
      // the rows from there.
      must(c.exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value(), "checkpoint");
    }
    auto r = Index::open_reader_timed(path);
    must(r.has_value(), "reader");
    reader.emplace(std::move(r->first));
    // Warms the handle once here, so the first timed page doesn't pay for cold reads.
    must(reader->read_ahead().has_value(), "read ahead");
  }
};

Library& library() {
  static Library lib;
  return lib;
}

// The bytes of 1 match Ben's id in the filled rows. The folder is Anna's, so Ben's photos pass the
// person condition but drop out by folder. June 2021 has 30 * 144 = 4,320 photos, a quarter of
// them Anna's, which leaves 1,080 in the list.
PhotoFilter narrow_filter() {
  PhotoFilter f;
  qor_log::ids::PersonId anna, ben;
  ben.bytes.fill(1);
  f.persons = {anna, ben};
  f.local_from = "2021-06";
  f.local_to = "2021-06";
  f.folders = {"Anna/Phone"};
  return f;
}

// The cursor after `position` photos of the filter's list.
std::optional<PhotoCursor> cursor_at(const PhotoFilter& filter, std::uint64_t position) {
  // No cursor means the first page. Otherwise all rows up to the position are read once, outside
  // the timing, and the last becomes the cursor. The list must be at least that long.
  if (position == 0) return std::nullopt;
  auto r = library().reader->list_photos_filtered(filter, std::nullopt, position, false);
  must(r.has_value() && r->rows.size() == position, "deep cursor");
  return PhotoCursor::after(r->rows.back());
}

// An empty list gives an empty string, which can't stand after WHERE, so callers need at least one
// condition.
std::string joined(const std::vector<std::string>& conditions) {
  std::string out;
  for (const auto& c : conditions) out += (out.empty() ? "" : " AND ") + c;
  return out;
}

// Writes a value for the tool's .parameter set command. Text gets two layers of quotes: the
// command strips the outer pair and the inner pair makes it an SQL string, so 2021-06 arrives as
// '2021-06' and isn't worked out as a subtraction. The bytes 1 and 171 become x'01AB'. Text must
// hold no quotes of its own.
std::string literal(const SqlValue& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (const auto* t = std::get_if<std::string>(&v)) return "\"'" + *t + "'\"";
  if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&v)) {
    std::string hex;
    for (auto x : *b) hex += fmt::format("{:02X}", x);
    return "x'" + hex + "'";
  }
  return "NULL";
}

// The statements run by the sqlite3 tool, five times each pass; gives the
// best pass in ms of processor time (its wall clock shows whole ms only).
double sqlite3_best_ms(const std::vector<SqlValue>& values,
                       const std::vector<std::string>& statements) {
  // Works in three steps: write a script, run the tool on it with its output in a file, then read
  // the times back from that file.
  auto& lib = library();
  const fs::path script = lib.dir.path() / "bench.sql";
  constexpr int kPasses = 5;
  {
    // The block closes the stream, so the whole script is on file before the tool starts reading
    // it.
    std::ofstream out(script);
    for (std::size_t k = 0; k < values.size(); ++k) {
      // Parameters count from 1: values[0] is ?1. The order in values must therefore match the
      // numbers used in the statements.
      out << ".parameter set ?" << k + 1 << " " << literal(values[k]) << "\n";
    }
    // Query rows go to /dev/null, while the timer lines are expected on standard output, which is
    // sent to the timings file below.
    out << ".output /dev/null\n.timer on\n";
    for (int pass = 0; pass < kPasses; ++pass) {
      for (const auto& s : statements) out << s << ";\n";
    }
  }
  const fs::path timings = lib.dir.path() / "timings.txt";
  const std::string db = lib.path.string(), read = ".read " + script.string();
  std::vector<char*> argv = {const_cast<char*>("sqlite3"), const_cast<char*>(db.c_str()),
                             const_cast<char*>(read.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Truncated on opening, so times from an earlier call can't be counted again.
  posix_spawn_file_actions_addopen(&actions, 1, timings.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  must(posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ) == 0,
       "starting sqlite3");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  must(WIFEXITED(status) && WEXITSTATUS(status) == 0, "sqlite3");

  std::ifstream in(timings);
  // Three times in seconds; only user and sys are used, added together and turned into ms.
  const std::regex line(R"(Run Time: real ([0-9.]+) user ([0-9.]+) sys ([0-9.]+))");
  std::vector<double> per_statement;
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_search(text, m, line))
      per_statement.push_back((std::stod(m[2]) + std::stod(m[3])) * 1000.0);
  }
  // Two statements in five passes must give exactly ten times. With one missing, the index
  // arithmetic below would mix up passes.
  must(per_statement.size() == statements.size() * kPasses, "sqlite3 timings");
  double best = 1e300;
  for (int pass = 0; pass < kPasses; ++pass) {
    // Times lie pass after pass, so with two statements, pass 3 has entries 6 and 7. The minimum
    // is taken over whole passes, not per statement, so the result is a pass that really ran.
    double sum = 0;
    for (std::size_t s = 0; s < statements.size(); ++s)
      sum += per_statement[pass * statements.size() + s];
    best = std::min(best, sum);
  }
  return best;
}

// A ratio below 1 means our read took less time than the tool's statements; 0 stands for a tool
// time too small to divide by.
void report(benchmark::State& state, double ours_ms, double sqlite3_ms) {
  state.counters["ms"] = ours_ms;
  state.counters["sqlite3_ms"] = sqlite3_ms;
  state.counters["ratio_to_sqlite3"] = sqlite3_ms > 0 ? ours_ms / sqlite3_ms : 0;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// args: 0 no filter, 1 the narrow filter; the second the page's position.
void BM_Page(benchmark::State& state) {
  auto& lib = library();
  const PhotoFilter filter = state.range(0) == 0 ? PhotoFilter{} : narrow_filter();
  // Found before the loop, so reading up to a deep position isn't timed.
  const auto cursor = cursor_at(filter, static_cast<std::uint64_t>(state.range(1)));
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto page = lib.reader->list_photos_filtered(filter, cursor, kPage, false);
    total += ms_since(t0);
    must(page.has_value() && !page->rows.empty(), "page");
  }

  // From here on the same page is put together as plain SQL for the tool. where_clauses fills
  // values along with the conditions, and further values may only be added behind them.
  std::vector<SqlValue> values;
  auto conditions = filter.where_clauses(false, values);
  // Built before the cursor condition is added: the totals cover the whole filtered list, whatever
  // page is read.
  const std::string totals =
      "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM photos WHERE " + joined(conditions);
  if (cursor) {
    values.emplace_back(cursor->capture_ms);
    values.emplace_back(
        std::vector<std::uint8_t>(cursor->hash.bytes.begin(), cursor->hash.bytes.end()));
    // Continues after the cursor in descending order. Photos with the same time are told apart by
    // hash, so none is repeated or lost at a page border. If values held 3 entries before, the
    // time is ?4 and the hash ?5. The COALESCE must match the one in ORDER BY.
    conditions.push_back(fmt::format(
        "(COALESCE(capture_ms, 0) < ?{0} OR (COALESCE(capture_ms, 0) = ?{0} AND hash < ?{1}))",
        values.size() - 1, values.size()));
  }
  const std::string page = fmt::format(
      "SELECT {} FROM photos WHERE {} ORDER BY COALESCE(capture_ms, 0) DESC, hash "
      "DESC LIMIT {}",
      qor_index::index::kPhotoColumns, joined(conditions), kPage);
  // Both statements count as one page, so the tool's figure is the sum of the totals and the rows.
  report(state, total / static_cast<double>(state.iterations()),
         sqlite3_best_ms(values, {totals, page}));
}

// Asks for half of the 200,000 photos with no filter. Getting exactly the limit back shows that
// the selection was cut by it and not by a lack of rows.
void BM_HashesMatching(benchmark::State& state) {
  auto& lib = library();
  constexpr std::uint64_t kLimit = 100'000;
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = lib.reader->hashes_matching({}, kLimit, false);
    total += ms_since(t0);
    must(r.has_value() && r->hashes.size() == kLimit, "hashes");
  }
  std::vector<SqlValue> values;
  // An empty filter, as in the timed call, so the tool selects from the same rows.
  const std::string where = joined(PhotoFilter{}.where_clauses(false, values));
  report(state, total / static_cast<double>(state.iterations()),
         sqlite3_best_ms(
             values,
             {"SELECT COUNT(*), COALESCE(SUM(size), 0) FROM photos WHERE " + where,
              fmt::format("SELECT hash FROM photos WHERE {} ORDER BY COALESCE(capture_ms, 0) DESC, "
                          "hash DESC LIMIT {}",
                          where, kLimit)}));
}

// The position 1,000 is close to the end of the narrow list: of its 1,080 photos 80 remain, so
// that page is not a full one.
BENCHMARK(BM_Page)
    ->ArgNames({"narrow", "from"})
    ->Args({0, 0})
    ->Args({0, 100'000})
    ->Args({1, 0})
    ->Args({1, 1'000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashesMatching)->Unit(benchmark::kMillisecond);

}  // namespace
