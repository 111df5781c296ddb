// The library's scan on a real folder, each figure beside the outside tool
// that does the same work on the same files in the same run:
// - a first fill of a fresh index (10,000 new files of 256 KiB, and
//   100,000 files of 2 KiB, applied in batches): files/s and MB/s, and
//   "vs_b3sum", our time over the time of b3sum hashing the same files;
// - an unchanged full rescan of 100,000 small files: files/s, and
//   "vs_find", our time over `find -printf '%s %T@\n'` on the same tree.
// Rounds alternate between ours and the tool's; the figures are medians.
// `--scale=N` divides both file counts by N (for CI). Both tools run on
// files already in the page cache, as do we.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_family.hpp"
#include "qor/clock/clock.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qor_library::core::Library;

std::uint64_t g_scale = 1;

void must(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "scan_bench: {} failed\n", what);
    std::abort();
  }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double seconds_of(const std::string& command) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = qor_testkit::run_command(command);
  must(r.status == 0, command.c_str());
  return seconds_since(t0);
}

// A photo folder with the person folder "Sam", and the
// hidden folder of a library of this family; the index is made by the
// first open.
struct Folder {
  explicit Folder(std::string_view name) : dir(std::string(name)) {
    const qor_library::qordir::QorPaths paths(library);
    fs::create_directories(paths.root);
    const auto f = qor_library::core::bench::bench_family(device());
    must(qor_files::SafeFs::make(qor_clock::SystemClock::shared())
             .write_json(paths.family_json, f)
             .has_value(),
         "family.json");
  }

  static qor_record::ids::DeviceId device() {
    qor_record::ids::DeviceId d;
    d.bytes.fill(1);
    return d;
  }

  Library open() const {
    qor_library::core::LibraryConfig c;
    c.photo_folder = library;
    c.engine_version = "bench";
    c.host = "bench";
    c.device = device();
    c.known = true;
    qor_library::owners::FolderInputs inputs;
    qor_record::ids::PersonId sam;
    sam.bytes.fill(7);
    inputs.persons = {{sam, "Sam", {1, 0, std::vector<std::uint8_t>(32, 0)}}};
    auto r = Library::open_with(std::move(c), inputs, false);
    must(r.has_value(), "open");
    return std::move(r->library);
  }

  // A fresh index: the next open makes a new one and rebuilds.
  void drop_index() const {
    const qor_library::qordir::QorPaths paths(library);
    for (const char* end : {"", "-wal", "-shm"}) fs::remove(paths.index.string() + end);
    fs::remove(paths.received);
  }

  // Files older than the scan's "being written" window.
  void age() const {
    must(qor_testkit::run_command("find '" + library.string() +
                                  "/Sam' -type f -exec touch -d '1 hour ago' {} +")
                 .status == 0,
         "touch");
  }

  qor_testkit::TempDir dir;
  fs::path library = dir.path() / "Photos";
};

// Picture-headed files of random bytes, 100 to a folder.
void write_files(const fs::path& library, std::uint64_t count, std::size_t size) {
  std::mt19937_64 rng(count);
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i < count; ++i) {
    for (std::size_t k = 0; k + 8 <= size; k += 8) {
      const std::uint64_t v = rng();
      std::memcpy(bytes.data() + k, &v, 8);
    }
    std::memcpy(bytes.data(), "\x89PNG\r\n\x1a\n", std::min<std::size_t>(8, size));
    const fs::path folder = library / "Sam" / fmt::format("{:04}", i / 100);
    if (i % 100 == 0) fs::create_directories(folder);
    qor_testkit::write_file(folder / fmt::format("IMG_{:06}.png", i), bytes);
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A first fill of `files` files of `size` bytes, each round ours and then
// b3sum on the same files: one b3sum process for as many files as xargs
// hands it ("vs_b3sum"), and as many b3sum processes side by side as
// there are cores ("vs_b3sum_parallel"), as many small files need.
void first_fill(benchmark::State& state, std::uint64_t files, std::size_t size) {
  Folder folder("qor-scan-bench-fill");
  write_files(folder.library, files, size);
  folder.age();
  const std::string list = "find '" + folder.library.string() + "/Sam' -type f -print0 | ";
  const std::string b3sum = list + "xargs -0 b3sum --num-threads 16 > /dev/null";
  const std::string b3sum_parallel =
      list + fmt::format("xargs -0 -n 1000 -P {} b3sum > /dev/null",
                         std::max(1u, std::thread::hardware_concurrency()));
  seconds_of(b3sum);  // the page cache, for both

  std::vector<double> ours, theirs, theirs_parallel;
  std::uint64_t added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    folder.drop_index();
    std::optional<Library> lib(folder.open());
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto report = lib->scan(qor_library::scan::Scope::all());
    ours.push_back(seconds_since(t0));
    state.PauseTiming();
    must(report.has_value() && report->files == files, "first fill");
    added = report->photos_added;
    lib.reset();
    theirs.push_back(seconds_of(b3sum));
    theirs_parallel.push_back(seconds_of(b3sum_parallel));
    state.ResumeTiming();
  }
  const double o = median(ours), t = median(theirs), tp = median(theirs_parallel);
  state.counters["files"] = static_cast<double>(files);
  state.counters["photos_added"] = static_cast<double>(added);
  state.counters["median_s"] = o;
  state.counters["files_per_s"] = static_cast<double>(files) / o;
  state.counters["MB_per_s"] = static_cast<double>(files * size) / o / 1e6;
  state.counters["b3sum_median_s"] = t;
  state.counters["b3sum_parallel_median_s"] = tp;
  state.counters["vs_b3sum"] = o / t;
  state.counters["vs_b3sum_parallel"] = o / tp;
}

void BM_FirstFillVsB3sum(benchmark::State& state) {
  first_fill(state, std::max<std::uint64_t>(10'000 / g_scale, 1), 256 * 1024);
}
BENCHMARK(BM_FirstFillVsB3sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FirstFillSmallFilesVsB3sum(benchmark::State& state) {
  first_fill(state, std::max<std::uint64_t>(100'000 / g_scale, 1), 2 * 1024);
}
BENCHMARK(BM_FirstFillSmallFilesVsB3sum)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Each round our unchanged rescan and then `find` on the same tree.
void BM_UnchangedRescanVsFind(benchmark::State& state) {
  const std::uint64_t files = std::max<std::uint64_t>(100'000 / g_scale, 1);
  Folder folder("qor-scan-bench-rescan");
  write_files(folder.library, files, 64);
  folder.age();
  Library lib = folder.open();
  must(lib.scan(qor_library::scan::Scope::all()).has_value(), "first scan");
  const std::string find =
      "find '" + folder.library.string() + "' -type f -printf '%s %T@\\n' > /dev/null";

  std::vector<double> ours, theirs;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto report = lib.scan(qor_library::scan::Scope::all());
    ours.push_back(seconds_since(t0));
    state.PauseTiming();
    must(report.has_value() && report->unchanged == files && report->files == files, "rescan");
    theirs.push_back(seconds_of(find));
    state.ResumeTiming();
  }
  const double o = median(ours), t = median(theirs);
  state.counters["files"] = static_cast<double>(files);
  state.counters["files_per_s"] = static_cast<double>(files) / o;
  state.counters["median_ms"] = o * 1000;
  state.counters["find_median_ms"] = t * 1000;
  state.counters["vs_find"] = o / t;
}
BENCHMARK(BM_UnchangedRescanVsFind)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--scale=", 8) == 0) {
      g_scale = std::max<std::uint64_t>(std::strtoull(argv[i] + 8, nullptr, 10), 1);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
