// Finding the mount that holds a path, beside util-linux's findmnt doing
// the same on the same input in the same run: once in a made-up table of
// 2,000 mounts (a machine full of snap packages), once in this machine's
// own table with statvfs. findmnt is a process of its own, so its figure
// includes starting it; the ratio (ours / findmnt) is printed after the runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/volumes/mountinfo.hpp"
#include "qor/volumes/probe.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kMounts = 2000;

const fs::path& big_table() {
  static qor_testkit::TempDir dir("qor-volumes-bench");
  static fs::path file = [] {
    std::string text = "1 0 254:0 / / rw - ext4 /dev/vda rw\n";
    for (int i = 0; i < kMounts; ++i) {
      text += fmt::format("{} 1 7:{} / /snap/app{}/{} ro,nodev - squashfs /dev/loop{} ro\n", i + 10,
                          i, i, i, i);
    }
    const fs::path f = dir.path() / "mountinfo";
    qor_testkit::write_file(f, text);
    return f;
  }();
  return file;
}

// Runs a program with its output thrown away; false when it fails.
bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const std::string kTarget = fmt::format("/snap/app{}/{}", kMounts * 3 / 4, kMounts * 3 / 4);

void BM_BigTable(benchmark::State& state) {
  for (auto _ : state) {
    const auto text = qor_volumes::read_kernel_text(big_table());
    auto m = qor_volumes::mount_holding_in(text.value(), kTarget);
    if (!m) state.SkipWithError("no mount found");
    benchmark::DoNotOptimize(m);
  }
}

void BM_BigTableFindmnt(benchmark::State& state) {
  for (auto _ : state) {
    if (!run({"findmnt", "-F", big_table().string(), "-M", kTarget, "-n", "-o", "SOURCE"})) {
      state.SkipWithError("findmnt failed");
    }
  }
}

void BM_ThisMachine(benchmark::State& state) {
  const auto sources = qor_volumes::Sources::system();
  const auto tmp = fs::temp_directory_path().string();
  for (auto _ : state) {
    auto facts = qor_volumes::examine(sources, tmp);
    if (!facts) state.SkipWithError("no facts");
    benchmark::DoNotOptimize(facts);
  }
}

void BM_ThisMachineFindmnt(benchmark::State& state) {
  const auto tmp = fs::temp_directory_path().string();
  for (auto _ : state) {
    if (!run({"findmnt", "-n", "-o", "TARGET,SOURCE,FSTYPE,SIZE,AVAIL", "-T", tmp})) {
      state.SkipWithError("findmnt failed");
    }
  }
}

}  // namespace

// Prints each figure of ours over findmnt's after the runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    for (const char* name : {"BM_BigTable", "BM_ThisMachine"}) {
      const double ours = find(name), theirs = find(std::string(name) + "Findmnt");
      if (ours > 0 && theirs > 0) {
        GetOutputStream() << fmt::format("{}: ours / findmnt = {:.3f}\n", name, ours / theirs);
      }
    }
    ConsoleReporter::Finalize();
  }

 private:
  double find(const std::string& prefix) const {
    for (const auto& [n, t] : times_) {
      if (n.rfind(prefix + "/", 0) == 0 || n == prefix) return t;
    }
    return 0;
  }
  std::map<std::string, double> times_;
};

BENCHMARK(BM_BigTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BigTableFindmnt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThisMachine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThisMachineFindmnt)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
