// Importing a card folder of 2 GiB (200 files of 10 MiB) into a fresh
// library, beside `cp -r` of the same folder followed by `sync` in the same
// run. The library's removal is synced before cp is timed, so that cp's
// sync does not pay for freeing our blocks; when cp fails the program fails
// rather than report a ratio.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qor/clock/clock.hpp"
#include "qor/library/core/camera_import.hpp"
#include "qor/library/core/create.hpp"
#include "qor/media/camera/folder_card.hpp"
#include "qor/testkit/temp_dir.hpp"

// Measures camera import throughput against a plain recursive copy and reports both rates and
// their ratio as benchmark counters. One generated card folder is listed once and shared by every
// round. Each round builds its own library with fresh_library, times import_camera by hand,
// deletes that library, then has cp_seconds copy the same card. A failed listing, set-up or import
// ends the benchmark through SkipWithError.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qor_media::camera;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileSize = 10u << 20;
constexpr int kFiles = 200;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Returns wall seconds for the copy plus the sync after it, or -1 when cp cannot be started, is
// killed by a signal or exits non-zero.
double cp_seconds(const fs::path& from, const fs::path& to) {
  std::string prog = "cp", flag = "-r", a = from.string(), b = to.string();
  // posix_spawnp takes mutable char pointers and a null-terminated array, so the arguments live in
  // named strings that outlast the call.
  std::vector<char*> argv{prog.data(), flag.data(), a.data(), b.data(), nullptr};
  pid_t pid = 0;
  const auto t0 = Clock::now();
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  ::sync();
  return seconds_since(t0);
}

// A library set up anew in `root`, with its disk guard on the real free
// space.
std::optional<qor_library::core::Library> fresh_library(const fs::path& root,
                                                        const qor_clock::SharedClock& clock) {
  fs::create_directories(root);
  qor_library::core::LibraryConfig config;
  config.photo_folder = root;
  config.engine_version = "bench";
  config.clock = clock;
  config.device.bytes.fill(1);
  config.host = "bench";
  qor_library::core::NewFamily family;
  family.family = "fmzxw6ytboi4dqnrrgq3tonjzga";
  family.genesis = "9f2c";
  family.root_key = "rk-1";
  family.family_name = "Family";
  family.role = "photo_home";
  auto created = qor_library::core::Library::create(std::move(config), family, {});
  if (!created) return std::nullopt;
  return std::move(created->library);
}

void BM_ImportCard2GiB(benchmark::State& state) {
  qor_testkit::TempDir dir("qor-camera-bench");
  const fs::path card = dir.path() / "card";
  fs::create_directories(card / "DCIM" / "100BENCH");
  std::vector<char> bytes(kFileSize);
  std::mt19937_64 rng(7);
  for (auto& b : bytes) b = static_cast<char>(rng());
  for (int i = 0; i < kFiles; ++i) {
    // The library knows photos by hash, so identical files would not all count as stored and the
    // check after the import would fail. File 199 starts with bytes 199 and 0; the second byte
    // changes only from 256 files on.
    bytes[0] = static_cast<char>(i), bytes[1] = static_cast<char>(i >> 8);  // no two alike
    std::ofstream(card / "DCIM" / "100BENCH" / ("IMG_" + std::to_string(1000 + i) + ".JPG"),
                  std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ::sync();

  auto clock = qor_clock::SystemClock::shared();
  auto storage = std::make_shared<FolderCard>(card, "bench", StorageKind::Card);
  const auto items = storage->list();
  if (!items || items->size() != kFiles) return state.SkipWithError("the card could not be listed");
  std::vector<std::size_t> plan(items->size());
  // The plan holds indices into items; listing each one in order imports the whole card.
  for (std::size_t i = 0; i < plan.size(); ++i) plan[i] = i;
  CameraTarget target;
  target.source.bytes[0] = 1;

  double ours = 0, theirs = 0;
  int round = 0;
  for (auto _ : state) {
    const fs::path root = dir.path() / ("library" + std::to_string(round++));
    std::optional<qor_library::core::Library> lib = fresh_library(root, clock);
    if (!lib) return state.SkipWithError("the library could not be opened");
    std::atomic<bool> stop{false};
    // The rates come from this clock, which leaves out library set-up and removal; the benchmark's
    // own time includes both.
    const auto t0 = Clock::now();
    const auto report = lib->import_camera(storage, *items, plan, target, true, stop, {});
    ours = seconds_since(t0);
    if (report.stored != kFiles) return state.SkipWithError("not every item was stored");
    // The library is destroyed before its folder is deleted beneath it.
    lib.reset();
    fs::remove_all(root);
    state.PauseTiming();
    ::sync();
    theirs = cp_seconds(card, dir.path() / "copy");
    if (theirs < 0) {
      std::fprintf(stderr, "import_bench: cp -r did not run\n");
      std::exit(1);
    }
    // If the folder stayed, a later cp -r would nest the card inside it instead of creating it.
    fs::remove_all(dir.path() / "copy");
    state.ResumeTiming();
  }
  // Decimal megabytes: 10485760 * 200 / 1e6 = 2097.152.
  const double mb = static_cast<double>(kFileSize) * kFiles / 1e6;
  state.counters["MB_per_s"] = mb / ours;
  state.counters["cp_MB_per_s"] = theirs > 0 ? mb / theirs : 0;
  // Above 1 the import is faster: 4 s against 5 s for cp gives 1.25.
  state.counters["ratio_to_cp"] = theirs > 0 ? (mb / ours) / (mb / theirs) : 0;
}
// The counters keep the last round's times, which with one iteration is the whole run.
BENCHMARK(BM_ImportCard2GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
