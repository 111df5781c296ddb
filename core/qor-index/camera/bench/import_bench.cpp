// Importing a card folder of 2 GiB (200 files of 10 MiB) into a fresh
// library, beside `cp -r` of the same folder in the same run.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qor/clock/clock.hpp"
#include "qor/index/camera/folder_card.hpp"
#include "qor/index/camera/import.hpp"
#include "qor/index/fsx/own_changes.hpp"
#include "qor/testkit/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qor_index;
using namespace qor_index::camera;
using Clock = std::chrono::steady_clock;

// 10u << 20 is 10,485,760 bytes, so the 200 files come to 2,097,152,000 bytes, slightly under a
// full 2 GiB.
constexpr std::size_t kFileSize = 10u << 20;
constexpr int kFiles = 200;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Gives the wall time of a child cp process, or -1 if it can't be started or doesn't exit with 0;
// the caller turns -1 into counters of 0.
double cp_seconds(const fs::path& from, const fs::path& to) {
  std::string prog = "cp", flag = "-r", a = from.string(), b = to.string();
  std::vector<char*> argv{prog.data(), flag.data(), a.data(), b.data(), nullptr};
  pid_t pid = 0;
  const auto t0 = Clock::now();
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  ::sync();
  // The clock is read after the sync, so the figure covers flushing cached writes as well as the
  // copying itself.
  return seconds_since(t0);
}

// Places each finished file in the source's folder, as the library does.
class PlacingLibrary final : public CameraLibrary {
 public:
  explicit PlacingLibrary(fs::path root) : root_(std::move(root)) {}
  std::expected<std::optional<std::uint8_t>, IndexError> photo_status(const Hash32&) override {
    return std::nullopt;
  }
  // The rename needs both paths on one filesystem, which holds because the incoming folder and the
  // sources folder both lie under the same library folder.
  std::expected<StoreResult, IndexError> store_from(incoming::Finished f, const CameraTarget& target) override {
    const fs::path folder = root_ / target.source.text();
    fs::create_directories(folder);
    fs::rename(f.part_path, folder / f.meta.file_name);
    fs::remove(f.meta_path);
    return StoreResult{StoreAnswer::Stored, f.hash};
  }

 private:
  fs::path root_;
};

// Fixed figures of 2^50 and 2^49 bytes replace the disk's real space, so the guard's answers don't
// depend on how full the machine is.
class BigSpace final : public guard::SpaceSource {
 public:
  std::string debug() const override { return "BigSpace"; }
  std::expected<guard::Space, std::error_code> space(const fs::path&) const override {
    return guard::Space{1ull << 50, 1ull << 49};
  }
};

void BM_ImportCard2GiB(benchmark::State& state) {
  qor_testkit::TempDir dir("qor-camera-bench");
  const fs::path card = dir.path() / "card";
  fs::create_directories(card / "DCIM" / "100BENCH");
  std::vector<char> bytes(kFileSize);
  // The fixed seed gives the same card contents on each run.
  std::mt19937_64 rng(7);
  for (auto& b : bytes) b = static_cast<char>(rng());
  for (int i = 0; i < kFiles; ++i) {
    // The number is split over two bytes: file 199 starts with 199, 0. One differing byte is
    // enough to give each file its own hash.
    bytes[0] = static_cast<char>(i), bytes[1] = static_cast<char>(i >> 8);  // no two alike
    std::ofstream(card / "DCIM" / "100BENCH" / ("IMG_" + std::to_string(1000 + i) + ".JPG"), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ::sync();

  auto clock = qor_clock::SystemClock::shared();
  auto storage = std::make_shared<FolderCard>(card, "bench", StorageKind::Card);
  const auto items = storage->list();
  if (!items || items->size() != kFiles) return state.SkipWithError("the card could not be listed");
  // The plan lists indices into items; here it is simply all of them in order.
  std::vector<std::size_t> plan(items->size());
  for (std::size_t i = 0; i < plan.size(); ++i) plan[i] = i;
  CameraTarget target;
  target.source.bytes[0] = 1;

  double ours = 0, theirs = 0;
  int round = 0;
  for (auto _ : state) {
    // A new folder each round means there is no list of seen items from an earlier round, so
    // nothing is passed over and every file is really copied.
    const fs::path lib = dir.path() / ("library" + std::to_string(round++));
    incoming::Incoming in(lib / ".qor" / "incoming", fsx::OwnChanges::make(clock));
    guard::DiskGuard guard(lib, qordir::DiskGuardSettings{0, 0, 0}, std::make_shared<BigSpace>(), clock);
    PlacingLibrary library(lib / "sources");
    const ImportContext ctx{library, in, guard, clock, lib / ".qor" / "cache", nullptr};
    std::atomic<bool> stop{false};
    const auto t0 = Clock::now();
    const auto report = import_camera(ctx, storage, *items, plan, target, true, stop, {});
    ours = seconds_since(t0);
    // A run that stored fewer files would look faster than it was, so it gives no figure at all.
    if (report.stored != kFiles) return state.SkipWithError("not every item was stored");
    state.PauseTiming();
    fs::remove_all(lib);
    theirs = cp_seconds(card, dir.path() / "copy");
    // The copy must be gone before another round: cp -r into an existing folder would make
    // copy/card instead of filling copy itself.
    fs::remove_all(dir.path() / "copy");
    state.ResumeTiming();
  }
  // Megabytes here are 10^6 bytes, 2097.152 in all. An import of 2 s gives about 1049 MB/s; if cp
  // took 3 s, the ratio is 1.5, so above 1 the import is the faster.
  const double mb = static_cast<double>(kFileSize) * kFiles / 1e6;
  state.counters["MB_per_s"] = mb / ours;
  state.counters["cp_MB_per_s"] = theirs > 0 ? mb / theirs : 0;
  state.counters["ratio_to_cp"] = theirs > 0 ? (mb / ours) / (mb / theirs) : 0;
}
// Wall time is what counts, since much of the work is waiting for the disk.
BENCHMARK(BM_ImportCard2GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

