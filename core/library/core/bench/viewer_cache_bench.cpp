// A Viewer's cache of opened originals and its previews on demand.
//
// Eviction: a cache of 50,000 files (each 1 KiB, times spread over a day)
// cut by a tenth with `Library::evict_cache`, beside the outside tools that
// list the same tree oldest first (`find … -printf '%T@ %s %p\n' | sort -n`).
// Each round lays the removed tenth out again, untimed.
//
// On-demand preview: `Library::make_large_preview` of a 24-megapixel JPEG
// (both previews made, the files and rows written), beside
// `vipsthumbnail --size 1600` making the large one from the same file. Each
// round removes the previews first, untimed.
//
// The listing alone: `Library::cache_bytes` beside find and awk summing
// the same sizes.
//
// `--files=N` makes a smaller cache (for CI); the rest of the arguments go
// to Google Benchmark.

#include <fcntl.h>
#include <sys/stat.h>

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
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/media/previews/names.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qor_library::core::Library;
using qor_record::ids::Hash32;

int files_wanted = 50'000;
constexpr std::uint64_t kFileBytes = 1024;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "viewer_cache_bench: %s failed\n", what);
    std::exit(1);
  }
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct Bench {
  qor_testkit::TempDir dir{"qor-viewer-cache-bench"};
  fs::path folder = dir.path() / "Photos";
  qor_library::qordir::QorPaths paths{folder};
  std::optional<Library> lib;
  std::vector<fs::path> files;
  Hash32 photo;
  fs::path original;

  Bench() {
    fs::create_directories(paths.root);
    qor_library::core::LibraryConfig c;
    c.photo_folder = folder;
    c.engine_version = "bench";
    c.host = "bench";
    c.device.bytes.fill(1);
    c.known = true;
    auto f = qor_library::core::bench::bench_family(c.device);
    f.role = "viewer";
    must(qor_files::SafeFs::make(qor_clock::SystemClock::shared())
             .write_json(paths.family_json, f)
             .has_value(),
         "family.json");
    auto opened = Library::open_with(std::move(c), {}, false);
    must(opened.has_value(), "open");
    lib.emplace(std::move(opened->library));
    for (int i = 0; i < files_wanted; ++i) {
      files.push_back(lib->cache_path(qor_record::crypto::blake3_256(std::to_string(i)), "x.jpg"));
    }
    lay_out(0, files.size());

    // The 24-megapixel original, as a cached catalogue photo.
    photo = qor_record::crypto::blake3_256("the 24 MP original");
    original = lib->cache_path(photo, "IMG_0001.JPG");
    fs::create_directories(original.parent_path());
    const auto made = qor_testkit::run_command(fmt::format(
        "/usr/bin/python3 -c \"import sys; from PIL import Image; "
        "Image.radial_gradient('L').convert('RGB').resize((6000, 4000)).save(sys.argv[1], "
        "quality=90)\" '{}'",
        original.string()));
    must(made.status == 0, "the 24 MP JPEG (python3-pil)");
    qor_library::index::PhotoRow row;
    row.hash = photo;
    row.size = fs::file_size(original);
    row.original_name = "IMG_0001.JPG";
    row.mime = "image/jpeg";
    row.status = qor_library::index::photo_status::kElsewhere;
    must(lib->with_index([&](qor_library::index::Index& ix) { return ix.upsert_photo(row); })
             .has_value(),
         "photo row");
  }

  // Files [from, to) of the cache, each with its own time within a day.
  void lay_out(std::size_t from, std::size_t to) {
    const std::string bytes(kFileBytes, 'o');
    for (std::size_t i = from; i < to; ++i) {
      fs::create_directories(files[i].parent_path());
      std::ofstream(files[i], std::ios::binary) << bytes;
      const std::int64_t secs = 1'700'000'000 + static_cast<std::int64_t>((i * 7919) % 86'400);
      const struct timespec times[2] = {{secs, 0}, {secs, 0}};
      ::utimensat(AT_FDCWD, files[i].c_str(), times, 0);
    }
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_EvictATenth(benchmark::State& state) {
  auto& b = bench();
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    // The 24 MP original lies in the same cache, kept.
    const std::uint64_t limit =
        (b.files.size() - b.files.size() / 10) * kFileBytes + fs::file_size(b.original);
    auto t0 = std::chrono::steady_clock::now();
    auto report = b.lib->evict_cache(limit, {b.photo});
    const double ms = ms_since(t0);
    must(report.has_value() && report->files == b.files.size() / 10, "evict_cache");
    state.SetIterationTime(ms / 1000.0);
    ours += ms;
    t0 = std::chrono::steady_clock::now();
    const auto listed = qor_testkit::run_command(
        fmt::format("find '{}' -mindepth 2 -maxdepth 2 -type f -printf '%T@ %s %p\\n' | sort -n | "
                    "wc -l",
                    (b.paths.cache / "originals").string()));
    theirs += ms_since(t0);
    must(listed.status == 0, "find | sort");
    state.PauseTiming();
    for (std::size_t i = 0; i < b.files.size(); ++i) {
      if (!fs::exists(b.files[i])) b.lay_out(i, i + 1);
    }
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(b.files.size());
  state.counters["ms"] = ours / n;
  state.counters["find_sort_ms"] = theirs / n;
  state.counters["ratio_to_find_sort"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_EvictATenth)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The listing alone, as the status answers it, beside find summing sizes.
void BM_CacheBytes(benchmark::State& state) {
  auto& b = bench();
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t bytes = b.lib->cache_bytes();
    const double ms = ms_since(t0);
    state.SetIterationTime(ms / 1000.0);
    ours += ms;
    t0 = std::chrono::steady_clock::now();
    const auto summed =
        qor_testkit::run_command(fmt::format("find '{}' -mindepth 2 -maxdepth 2 -type f -printf "
                                             "'%s\\n' | awk '{{s+=$1}} END {{print s}}'",
                                             (b.paths.cache / "originals").string()));
    theirs += ms_since(t0);
    must(summed.status == 0 && std::stoull(summed.out) == bytes, "find | awk");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms"] = ours / n;
  state.counters["find_awk_ms"] = theirs / n;
  state.counters["ratio_to_find_awk"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_CacheBytes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LargePreviewOf24Megapixels(benchmark::State& state) {
  auto& b = bench();
  const fs::path vips_out = b.dir.path() / "vips_1600.jpg";
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::uint32_t px : {320u, 1600u}) {
      fs::remove(qor_media::previews::preview_path(b.paths.previews, b.photo, px));
      must(b.lib
               ->with_index(
                   [&](qor_library::index::Index& ix) { return ix.delete_preview(b.photo, px); })
               .has_value(),
           "forget the previews");
    }
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto made = b.lib->make_large_preview(b.photo);
    const double ms = ms_since(t0);
    must(made.has_value() && made->has_value(), "make_large_preview");
    state.SetIterationTime(ms / 1000.0);
    ours += ms;
    t0 = std::chrono::steady_clock::now();
    const auto vips = qor_testkit::run_command(fmt::format("vipsthumbnail --size 1600 -o '{}' '{}'",
                                                           vips_out.string(), b.original.string()));
    theirs += ms_since(t0);
    must(vips.status == 0, "vipsthumbnail");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms"] = ours / n;
  state.counters["vipsthumbnail_ms"] = theirs / n;
  state.counters["ratio_to_vipsthumbnail"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_LargePreviewOf24Megapixels)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--files=")) {
      files_wanted = std::atoi(argv[i] + 8);
      must(files_wanted >= 10, "--files");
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
