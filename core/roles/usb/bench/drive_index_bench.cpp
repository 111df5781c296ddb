// The rescan of an unchanged Mirror folder of 100,000 files on an ext4 loop
// drive, beside find listing sizes and times of the same tree in the same
// run. The old index carries made-up hashes: a rescan that read no file
// gives them back unchanged ("hashed" counts the files read).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qor/roles/usb/drive_index.hpp"
#include "qor/testkit/drive.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qor_roles::usb;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 100'000;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Seconds find takes to print size, time and path of every entry.
double find_seconds(const fs::path& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's standard output to /dev/null, so the time holds no cost of showing or
  // collecting the listing.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The arguments are named strings because argv needs writable char pointers that stay valid
  // through the spawn. The doubled backslash hands find a literal \n, which it expands itself.
  std::string prog = "find", arg = root.string(), p = "-printf", fmt = "%s %T@ %p\\n";
  std::vector<char*> argv{prog.data(), arg.data(), p.data(), fmt.data(), nullptr};
  pid_t pid = 0;
  const auto t0 = Clock::now();
  const int rc = posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // Waiting for the exit comes before the clock is read again, so the time covers the whole run;
  // -1 marks a failed one.
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return -1;
  return seconds_since(t0);
}

// Sorts its own copy and needs at least one value; seven values give the fourth smallest.
double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

void BM_RescanUnchanged100k(benchmark::State& state) {
  qor_testkit::TempDir dir("qor-usb-bench");
  qor_testkit::TestDrive drive(dir.path(), qor_testkit::DriveFs::ext4, 2048);
  if (!drive.mounted()) {
    state.SkipWithError(drive.why_not().c_str());
    return;
  }
  const fs::path root = drive.point() / "Family Photos";
  for (int i = 0; i < kFiles; ++i) {
    // 400 is a multiple of 25, so i % 400 also fixes the year: there are 400 folders of 250 files.
    // All exist long before i reaches 10,000, and later files skip the create call.
    const fs::path folder = root / std::to_string(2000 + i % 25) / std::to_string(i % 400);
    if (i < 10'000) fs::create_directories(folder);
    qor_testkit::write_file(folder / ("IMG_" + std::to_string(i) + ".jpg"), std::to_string(i));
  }
  std::atomic<bool> stop{false};
  auto first = DriveIndex::scan(root, {}, stop);
  if (!first || first->size() != static_cast<std::size_t>(kFiles)) {
    state.SkipWithError("the first scan failed");
    return;
  }
  DriveIndex old;
  std::uint8_t n = 0;
  for (const auto& [p, f] : first->files()) {
    DriveFile fake = f;
    // Only the hash is replaced; the other fields stay as scanned. The byte wraps after 255 and
    // hashes repeat, which does no harm because they are compared path by path.
    fake.hash.bytes.fill(++n);
    old.insert(p, fake);
  }
  std::vector<double> ours, finds;
  std::size_t hashed = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto again = DriveIndex::scan(root, old, stop);
    const double s = seconds_since(t0);
    // Reports the scan alone; the counting and the find run below stay outside the measured time.
    state.SetIterationTime(s);
    ours.push_back(s);
    if (!again) {
      state.SkipWithError(again.error().message().c_str());
      return;
    }
    hashed = 0;
    // The lookup relies on the tree not changing between scans, so that each path found is also in
    // the old index. A file whose made-up hash came back adds 0.
    for (const auto& [p, f] : again->files()) hashed += old.get(p)->hash != f.hash ? 1 : 0;
    finds.push_back(find_seconds(root));
  }
  const double o = median(ours), f = median(finds);
  state.counters["files"] = kFiles;
  state.counters["hashed"] = static_cast<double>(hashed);
  state.counters["median_s"] = o;
  state.counters["find_median_s"] = f;
  // A ratio of -1 shows that find gave no usable time.
  state.counters["ratio_to_find"] = f > 0 ? o / f : -1;
}
// Manual time makes the benchmark use the seconds set in the loop, and the odd, fixed count gives
// the median a true middle value.
BENCHMARK(BM_RescanUnchanged100k)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace
