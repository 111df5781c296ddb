// Watching a library-sized tree, and taking in a burst of new files, beside
// inotifywait (inotify-tools) doing the same on the same tree in the same
// run. Each pair reports its ratio (ours / inotifywait) on the second line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "qor/file_events/watcher.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

// POSIX leaves declaring this to the program; the spawned tool gets it unchanged.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qor_file_events;
using Clock = std::chrono::steady_clock;

// 20 years of 12 months of 10 days, five photos a day: 2,661 folders.
const fs::path& tree() {
  static qor_testkit::TempDir dir("qor-file-events-bench");
  // The initialiser runs once, on the first call. Callers ask for the tree before their timed
  // loop, so writing its 12,000 files is not measured, and both tree benchmarks watch the same
  // folders.
  static bool made = [] {
    for (int y = 0; y < 20; ++y)
      for (int m = 0; m < 12; ++m)
        for (int d = 0; d < 10; ++d) {
          fs::path day = dir.path() / "lib" / fmt::format("{}", 2000 + y) /
                         fmt::format("{:02}", m + 1) / fmt::format("{:02}", d + 1);
          fs::create_directories(day);
          for (int p = 0; p < 5; ++p) qor_testkit::write_file(day / fmt::format("p{}.jpg", p), "x");
        }
    return true;
  }();
  (void)made;
  static fs::path lib = dir.path() / "lib";
  return lib;
}

// inotifywait on `path`; its messages come through a pipe.
struct Tool {
  explicit Tool(const fs::path& path) {
    int out[2], err[2];
    // Close-on-exec keeps these four descriptors out of the tool; the copies made on 1 and 2 lose
    // the flag and survive. The parent closes its write ends after the spawn, or reading would not
    // meet the end of the stream once the tool exits.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::string p = path.string();
    const char* argv[] = {
        "inotifywait", "-m",      "-r",      "-e",   "close_write,create,modify,attrib,move,delete",
        "--format",    "%e %w%f", p.c_str(), nullptr};
    // The call returns an error number instead of -1, so 0 means started. `argv` points into `p`,
    // which has to live until here.
    ok = posix_spawnp(&pid, "inotifywait", &fa, nullptr, const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_fd = out[0];
    err_fd = err[0];
  }
  ~Tool() {
    // Without a started tool `pid` is -1, and `kill` on -1 would signal every process it may.
    if (ok) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
  }
  // Reads `fd` until `text` has been seen `times` times.
  static bool wait_for(int fd, std::string_view text, int times) {
    std::string seen;
    char buf[65536];
    int found = 0;
    while (found < times) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
      for (auto at = seen.find(text); at != std::string::npos; at = seen.find(text)) {
        ++found;
        seen.erase(0, at + text.size());
      }
      // Keeps a tail as long as `text`, so a match split between two reads is still found:
      // `CLOSE_` may end one read and `WRITE` open the next.
      if (seen.size() > text.size()) seen.erase(0, seen.size() - text.size());
    }
    return true;
  }
  pid_t pid = -1;
  bool ok = false;
  int out_fd = -1, err_fd = -1;
};

void BM_WatchTree(benchmark::State& state) {
  const fs::path& lib = tree();
  for (auto _ : state) {
    auto w = Watcher::create([](Result) {});
    if (!w || !w->watch(lib.string(), Mode::recursive)) state.SkipWithError("watch failed");
    w->stop();
  }
}

void BM_WatchTreeInotifywait(benchmark::State& state) {
  const fs::path& lib = tree();
  // `t` is destroyed at the end of the loop body, so starting and ending the process count in the
  // time, as creating and stopping the watcher do above.
  for (auto _ : state) {
    Tool t(lib);
    if (!t.ok || !Tool::wait_for(t.err_fd, "Watches established.", 1))
      state.SkipWithError("inotifywait failed");
  }
}

// Each iteration writes 2,000 new files into the watched folder and waits
// until every one has been reported closed after writing.
constexpr int kBurst = 2000;

// The round number keeps names distinct between iterations, since earlier files stay in the folder
// and rewriting one would not create a file.
void make_burst(const fs::path& dir, int round) {
  for (int i = 0; i < kBurst; ++i)
    qor_testkit::write_file(dir / fmt::format("r{}-{}.jpg", round, i), "x");
}

void BM_Burst(benchmark::State& state) {
  qor_testkit::TempDir dir("qor-file-events-burst");
  std::mutex mu;
  std::condition_variable cv;
  int closed = 0;
  // Declared after the mutex, the condition variable and the counter, so that it is destroyed
  // first and its reader thread ends before the things the handler refers to go away.
  auto w = Watcher::create([&](const Result& r) {
    if (!r.has_value()) return;
    const Event& e = *r;
    if (e.detail != Detail::closed_after_writing) return;
    std::lock_guard lock(mu);
    ++closed;
    cv.notify_all();
  });
  if (!w || !w->watch(dir.str(), Mode::recursive)) state.SkipWithError("watch failed");
  int round = 0;
  for (auto _ : state) {
    {
      // Reset before the burst: events may come in while files are still being written, and a
      // later reset would drop them and leave the wait hanging.
      std::lock_guard lock(mu);
      closed = 0;
    }
    make_burst(dir.path(), round++);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed >= kBurst; });
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_BurstInotifywait(benchmark::State& state) {
  qor_testkit::TempDir dir("qor-file-events-burst");
  Tool t(dir.path());
  if (!t.ok || !Tool::wait_for(t.err_fd, "Watches established.", 1))
    state.SkipWithError("inotifywait failed");
  int round = 0;
  for (auto _ : state) {
    make_burst(dir.path(), round++);
    if (!Tool::wait_for(t.out_fd, "CLOSE_WRITE", kBurst))
      state.SkipWithError("inotifywait stopped");
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}

}  // namespace

// Prints each figure of ours over inotifywait's after the runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    for (const char* name : {"BM_WatchTree", "BM_Burst"}) {
      auto ours = find(name), theirs = find(std::string(name) + "Inotifywait");
      if (ours > 0 && theirs > 0) {
        GetOutputStream() << fmt::format("{}: ours / inotifywait = {:.2f}\n", name, ours / theirs);
      }
    }
    ConsoleReporter::Finalize();
  }

 private:
  double find(const std::string& prefix) const {
    for (const auto& [n, t] : times_) {
      // Registered settings are appended to the name after a slash. Asking for a slash or the
      // exact name keeps `BM_WatchTree` from matching `BM_WatchTreeInotifywait`.
      if (n.rfind(prefix + "/", 0) == 0 || n == prefix) return t;
    }
    // A benchmark that did not run, for instance one filtered out, gives 0, and its ratio is left
    // out.
    return 0;
  }
  std::map<std::string, double> times_;
};

BENCHMARK(BM_WatchTree)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WatchTreeInotifywait)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Burst)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_BurstInotifywait)->Unit(benchmark::kMillisecond)->MinTime(1.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
