// The preview upkeep that follows every full scan, on a library whose
// previews are all in step: 200,000 photos with both previews recorded and
// both files on disk (400,000 files). `Library::requeue_missing_previews`
// lists the rows, lists every preview sub-folder once, checks each file is
// a whole JPEG, walks the folder for files without rows and lists the
// photos without previews; the first pass since the open reads every
// file, later ones only the files written since. The reference does the listing part with
// outside tools on the same tree in the same run: `find` listing and
// stat-ing every preview file, plus the sqlite3 tool reading every preview
// row and the photos without previews.
//
// `--photos=N` makes a smaller library (for CI); the rest of the arguments
// go to Google Benchmark.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_family.hpp"
#include "bench_library.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/media/previews/names.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qor_library::core::Library;
using qor_library::index::Index;
using qor_record::ids::Hash32;

int photos_wanted = qor_library::index::bench::kPhotos;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "preview_upkeep_bench: %s failed\n", what);
    std::exit(1);
  }
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

qor_library::core::LibraryConfig config_of(const fs::path& folder) {
  qor_library::core::LibraryConfig c;
  c.photo_folder = folder;
  c.engine_version = "bench";
  c.host = "bench";
  c.device.bytes.fill(1);
  c.known = true;
  return c;
}

struct Bench {
  qor_testkit::TempDir dir{"qor-preview-upkeep-bench"};
  fs::path folder = dir.path() / "Photos";
  qor_library::qordir::QorPaths paths{folder};
  std::optional<Library> lib;
  std::size_t files = 0;

  Bench() {
    fs::create_directories(paths.root);
    const auto f = qor_library::core::bench::bench_family(config_of(folder).device);
    must(qor_files::SafeFs::make(qor_clock::SystemClock::shared())
             .write_json(paths.family_json, f)
             .has_value(),
         "family.json");
    auto opened = Library::open_with(config_of(folder), {}, false);
    must(opened.has_value(), "open");
    lib.emplace(std::move(opened->library));
    must(lib->with_index([](Index& ix) {
              auto filled =
                  ix.conn().exec(qor_library::index::bench::library_fill_sql(photos_wanted, 0));
              return filled ? ix.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)") : filled;
            })
             .has_value(),
         "fill");
    // Every recorded preview gets its file, so that nothing is out of step.
    auto rows = lib->with_reader([](Index& ix) { return ix.all_previews(); });
    must(rows.has_value(), "preview rows");
    const std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(600, 'x') + "\xFF\xD9";
    for (const auto& row : *rows) {
      const fs::path path = qor_media::previews::preview_path(paths.previews, row.hash, row.px);
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << jpeg;
    }
    files = rows->size();
    std::fprintf(stderr, "preview_upkeep_bench: %d photos, %zu preview files\n", photos_wanted,
                 files);
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

// The outside tools over the same tree and index, in ms of wall time.
double reference_ms() {
  auto& b = bench();
  const auto t0 = std::chrono::steady_clock::now();
  const auto listed = qor_testkit::run_command(fmt::format(
      "find '{}' -mindepth 2 -maxdepth 2 -type f -name '*.jpg' -printf '%f %s\\n' | wc -l",
      b.paths.previews.string()));
  must(listed.status == 0 && std::stoull(listed.out) == b.files, "find");
  const auto rows =
      qor_testkit::run_command(fmt::format("sqlite3 -readonly '{}' 'SELECT hex(hash), px, made_by "
                                           "FROM previews; SELECT COUNT(*) FROM photos p "
                                           "WHERE status = 1 AND mime = \"image/jpeg\" AND (SELECT "
                                           "COUNT(*) FROM previews v WHERE v.hash = p.hash) < 2' "
                                           "| wc -l",
                                           b.lib->index_path().string()));
  must(rows.status == 0, "sqlite3");
  return ms_since(t0);
}

void BM_RequeueInStep(benchmark::State& state) {
  auto& b = bench();
  double ours = 0, theirs = 0, first = 0, first_theirs = 0;
  std::uint64_t queued = 0;
  std::size_t passes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    queued += b.lib->requeue_missing_previews();
    const double ms = ms_since(t0);
    state.SetIterationTime(ms / 1000.0);
    const double reference = reference_ms();
    // The first pass since the open reads every file; the later ones only
    // those written since the pass before.
    if (passes++ == 0) {
      first = ms;
      first_theirs = reference;
    } else {
      ours += ms;
      theirs += reference;
    }
  }
  must(queued == 0, "nothing queued");
  must(passes >= 2, "two passes");
  const double n = static_cast<double>(passes - 1);
  state.counters["photos"] = photos_wanted;
  state.counters["preview_files"] = static_cast<double>(b.files);
  state.counters["first_ms"] = first;
  state.counters["first_ratio_to_find_sqlite3"] = first_theirs > 0 ? first / first_theirs : 0;
  state.counters["ms"] = ours / n;
  state.counters["find_sqlite3_ms"] = theirs / n;
  state.counters["ratio_to_find_sqlite3"] = theirs > 0 ? ours / theirs : 0;
  std::printf(
      "preview upkeep in step, %zu files: first pass %.0f ms beside find + sqlite3 %.0f ms: %.2f; "
      "later passes %.0f ms beside %.0f ms: %.2f\n",
      b.files, first, first_theirs, first_theirs > 0 ? first / first_theirs : 0, ours / n,
      theirs / n, theirs > 0 ? ours / theirs : 0);
}
BENCHMARK(BM_RequeueInStep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Where the time of one pass goes: its first two steps on their own.
void BM_ForgetInStep(benchmark::State& state) {
  for (auto _ : state) bench().lib->forget_previews_without_files();
}
BENCHMARK(BM_ForgetInStep)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AdoptInStep(benchmark::State& state) {
  for (auto _ : state) bench().lib->adopt_previews_without_rows();
}
BENCHMARK(BM_AdoptInStep)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--photos=")) {
      photos_wanted = std::atoi(argv[i] + 9);
      must(photos_wanted > 0, "--photos");
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
