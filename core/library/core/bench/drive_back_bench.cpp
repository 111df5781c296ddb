// Copies back from drives and the extra-copy totals.
//
// Put-back: a 1 GiB copy on a "drive" (a folder of the same disk) put back
// into the library, beside `cp` of the same file plus `b3sum` of the copy
// made, rounds alternating, medians in MB/s and their ratio.
//
// Extra totals: `Library::extra_totals` over 250,000 photos, one in five
// with a second copy outside the person folders, beside the sqlite3 tool
// running the same statement on the same file (SUM in place of the
// saturating sum, which the tool lacks).
//
//   QOR_BENCH_COPY_MIB (default 1024)  size of the drive's copy

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_family.hpp"
#include "bench_library.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/drive_back.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "sqlite3_timing.hpp"

// POSIX leaves this declaration to the program. `run` hands it to the child, so the shell finds cp
// and b3sum through the same PATH.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using qor_library::core::Library;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "drive_back_bench: %s failed\n", what);
    std::exit(1);
  }
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// An even count gives the mean of the two middle values: 1, 2, 4 and 10 give 3. No values give 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs a shell command line; its standard output is dropped.
void run(const std::string& line) {
  // posix_spawnp takes pointers to non-const char but doesn't change the text, hence the casts.
  // The null pointer marks the end of the arguments.
  std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                             const_cast<char*>(line.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened in the child as descriptor 1; its standard error still reaches the terminal.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so 0 is success and errno isn't looked at.
  must(posix_spawnp(&pid, "sh", &actions, nullptr, argv.data(), environ) == 0, line.c_str());
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  // The exit status has a meaning only if the child ended by itself, so that is tested first. In a
  // line joined by && a failing cp gives its status to the shell and stops the run here.
  must(WIFEXITED(status) && WEXITSTATUS(status) == 0, line.c_str());
}

// Holds for paths without a single quote, which would end the quoting early.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Writes family.json before opening, with the same device id as in the config, so the library
// opens on a folder that already has its family. The caller owns the library and must keep the
// folder in place while using it.
Library open_library(const fs::path& folder) {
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
  return std::move(opened->library);
}

void BM_PutBackVsCpAndB3sum(benchmark::State& state) {
  qor_testkit::TempDir dir{"qor-drive-back-bench"};
  const fs::path folder = dir.path() / "Photos";
  Library library = open_library(folder);
  const char* mib_text = std::getenv("QOR_BENCH_COPY_MIB");
  // Unset and empty both give 1024. The shift turns MiB into bytes: 1024 becomes 1,073,741,824.
  const std::uint64_t mib = mib_text && *mib_text ? std::strtoull(mib_text, nullptr, 10) : 1024;
  const std::uint64_t size = mib << 20;

  const fs::path copy = dir.path() / "drive" / "IMG_0001.JPG";
  fs::create_directories(copy.parent_path());
  {
    std::ofstream out(copy, std::ios::binary);
    // The fixed seed gives the same bytes, and so the same hash, in each run of the benchmark.
    std::mt19937_64 gen(7);
    // 131,072 words of 8 bytes make a piece of 1 MiB, so a large copy is written without being
    // held in memory.
    std::vector<std::uint64_t> piece(1 << 17);
    for (std::uint64_t written = 0; written < size; written += piece.size() * 8) {
      for (auto& w : piece) w = gen();
      out.write(
          reinterpret_cast<const char*>(piece.data()),
          static_cast<std::streamsize>(std::min<std::uint64_t>(piece.size() * 8, size - written)));
    }
    must(out.good(), "writing the copy");
  }
  auto hash = qor_files::hash_file(copy);
  must(hash.has_value(), "hashing the copy");
  const std::string hex = hash->hash.text();
  // A photo whose file went missing; each round puts it back, then the
  // next round finds it missing again.
  const auto make_missing = [&] {
    // The deletes clear the rows of an earlier round and match nothing in the first. What remains
    // is one photo row with status 3 and no file row, the state that `put_back` is to mend.
    auto r = library.with_index([&](qor_library::index::Index& ix) {
      return ix.conn().exec(fmt::format(
          "DELETE FROM files WHERE hash = X'{0}'; DELETE FROM photos WHERE hash = X'{0}'; "
          "INSERT INTO photos (hash, size, source, media, original_name, capture_source, "
          "received_ms, status) VALUES (X'{0}', {1}, 1, 1, 'IMG_0001.JPG', 1, 1, 3)",
          hex, size));
    });
    must(r.has_value(), "the missing photo");
  };
  qor_record::ids::DeviceId drive;
  drive.bytes.fill(5);

  const fs::path theirs_to = dir.path() / "cp-copy.jpg";
  std::vector<double> ours, theirs;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    make_missing();
    // A new name in each round, "Anna/back-1.jpg" and then "Anna/back-2.jpg", so no round meets
    // the path of the one before.
    const std::string rel = fmt::format("Anna/back-{}.jpg", ++round);
    // Opening the copy stays outside both the benchmark's timer and `t0`, so the figure covers
    // `put_back` alone.
    auto open = qor_library::core::drive_back::open_copy(copy);
    must(open.has_value(), "open_copy");
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto put = library.put_back(hash->hash, *open, rel, false, drive, true);
    ours.push_back(ms_since(t0));
    // The result can hold other outcomes than `Stored`. Accepting one would mix the time of some
    // other work into the median.
    must(put.has_value() && std::holds_alternative<qor_library::core::drive_back::Stored>(*put),
         "put_back");
    state.PauseTiming();
    // Takes the file away again behind the library's back; `make_missing` then clears its rows at
    // the start of the next round.
    fs::remove(folder / rel);
    const auto t1 = std::chrono::steady_clock::now();
    // The && makes b3sum wait for the finished copy, so the time is that of copying and then
    // reading back, plus starting the shell and both tools.
    run(fmt::format("cp {} {} && b3sum --no-names {}", quoted(copy), quoted(theirs_to),
                    quoted(theirs_to)));
    theirs.push_back(ms_since(t1));
    fs::remove(theirs_to);
    state.ResumeTiming();
  }
  const double mb = static_cast<double>(size) / 1e6;
  // Medians are in ms, hence the division by 1000. For 1 GiB, 1,073.7 MB, a median of 2,000 ms
  // gives about 537 MB/s.
  state.counters["MB_per_s"] = mb / (median(ours) / 1000);
  state.counters["cp_b3sum_MB_per_s"] = mb / (median(theirs) / 1000);
  // Times and not speeds are divided, so below 1 the put-back is the faster.
  state.counters["ratio_to_cp_b3sum"] = median(ours) / median(theirs);
}
BENCHMARK(BM_PutBackVsCpAndB3sum)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExtraTotalsVsSqlite3(benchmark::State& state) {
  qor_testkit::TempDir dir{"qor-extra-totals-bench"};
  Library library = open_library(dir.path() / "Photos");
  constexpr int kPhotos = 250'000;
  auto filled = library.with_index([](qor_library::index::Index& ix) {
    auto& c = ix.conn();
    auto r = c.exec(qor_library::index::bench::library_fill_sql(kPhotos, 0));
    // One photo in five has a second copy outside the person folders.
    if (r)
      r = c.exec(
          "INSERT INTO files (rel_path, area, size, mtime_ms, file_id, hash, state, scan_gen, "
          "first_seen_ms) SELECT 'Other/' || original_name, 6, size, capture_ms, randomblob(16), "
          "hash, 1, 1, received_ms FROM photos WHERE (received_ms % 5) = 0");
    // Each step runs only if the one before succeeded, so `r` carries the first error out. The
    // checkpoint moves the rows from the write-ahead log into the database file and empties the
    // log, so neither side reads through a long log.
    if (r) r = c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return r;
  });
  must(filled.has_value(), "fill");
  // `e` is the number of extra copies of a photo, counting files in state 1. With a file in area
  // 1, all those in area 6 are extra; without one, a single copy is held back as the photo's own
  // and the rest are extra. One file in each area gives 1, two in area 6 alone give 2 - 1 = 1, and
  // no file gives 0, as MAX stops the -1. The second sum weighs each extra by the photo's size.
  const std::string sql =
      "SELECT COALESCE(SUM(e), 0), SUM(e * size) FROM (SELECT size, "
      "(CASE WHEN EXISTS (SELECT 1 FROM files f WHERE f.hash = photos.hash AND f.state = 1 AND "
      "f.area = 1) THEN (SELECT COUNT(*) FROM files f WHERE f.hash = photos.hash AND f.state = 1 "
      "AND f.area = 6) ELSE MAX((SELECT COUNT(*) FROM files f WHERE f.hash = photos.hash AND "
      "f.state = 1 AND f.area IN (1, 6)) - 1, 0) END) AS e FROM photos WHERE status = 1)";
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto totals = library.extra_totals({});
    ours.push_back(ms_since(t0));
    // One photo in five got a second copy, so 250,000 photos must give 50,000 extras. The check
    // also shows that the fill did what the benchmark counts on.
    must(totals.has_value() && totals->count == kPhotos / 5, "extra_totals");
    state.PauseTiming();
    // Runs with the timer paused, so the tool's work stays out of the benchmark's own time.
    theirs.push_back(
        qor_library::index::bench::sqlite3_best_ms(library.index_path(), dir.path(), {sql}, 1));
    state.ResumeTiming();
  }
  state.counters["median_ms"] = median(ours);
  state.counters["sqlite3_median_ms"] = median(theirs);
  state.counters["ratio_to_sqlite3"] = median(ours) / median(theirs);
}
// Ten passes give an even count, so the medians are the mean of the fifth and sixth values.
BENCHMARK(BM_ExtraTotalsVsSqlite3)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
