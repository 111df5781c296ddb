// Receiving a large file through a part (1 MiB writes, then the check at
// finish) beside b3sum hashing the same file and dd writing it with a flush,
// in the same run, and one-record appends to the received list, each with
// its data flush.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qor/clock/clock.hpp"
#include "qor/library/incoming/incoming.hpp"
#include "qor/library/incoming/received_log.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "qor/testkit/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPiece = 1 << 20;
constexpr std::size_t kPieces = 1024;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Seconds a program takes; its output goes nowhere.
double run_seconds(std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const auto t0 = Clock::now();
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return -1;
  return seconds_since(t0);
}

// b3sum on one thread: a receive hashes one stream in order, so b3sum's
// default of hashing many parts of the file at once on every core (from the
// page cache) is no measure for it.
double b3sum_seconds(const fs::path& file) {
  return run_seconds({"b3sum", "--num-threads", "1", file.string()});
}

// Writing the same bytes into a new file with one flush at the end, as a
// receive does at `finish`: what the disk allows without any hashing.
double dd_seconds(const fs::path& from, const fs::path& to) {
  return run_seconds(
      {"dd", "if=" + from.string(), "of=" + to.string(), "bs=1M", "conv=fsync", "status=none"});
}

void BM_Receive1GiB(benchmark::State& state) {
  qor_testkit::TempDir dir("qor-incoming-bench");
  qor_library::incoming::Incoming in(dir.path() / "incoming",
                                     qor_files::OwnChanges::make(qor_clock::SystemClock::shared()));
  std::vector<std::uint8_t> piece(kPiece);
  std::mt19937_64 rng(7);
  for (auto& b : piece) b = static_cast<std::uint8_t>(rng());
  qor_record::ids::DeviceId dev;
  double ours = 0, theirs = 0, dd = 0;
  for (auto _ : state) {
    qor_library::incoming::PartMeta meta;
    meta.transfer =
        qor_library::incoming::item_transfer_id(qor_library::incoming::kKindOriginal, "bench");
    meta.purpose = "backup";
    meta.source = dev.text();
    meta.file_name = "big.mov";
    meta.expected_size = kPiece * kPieces;
    meta.kind = "original";
    const auto t0 = Clock::now();
    auto t = in.begin(dev, meta, 1);
    if (!t) return state.SkipWithError(t.error().message().c_str());
    for (std::size_t i = 0; i < kPieces; ++i) {
      piece[0] = static_cast<std::uint8_t>(i);  // no two pieces alike
      if (auto r = t->write(std::span<const std::uint8_t>(piece)); !r) {
        return state.SkipWithError(r.error().message().c_str());
      }
    }
    const auto hash = t->hash_so_far();
    auto done = std::move(*t).finish(in.fs(), hash);
    if (!done) return state.SkipWithError(done.error().message().c_str());
    ours = seconds_since(t0);
    state.PauseTiming();
    theirs = b3sum_seconds(done->part_path);
    dd = dd_seconds(done->part_path, dir.path() / "dd.copy");
    fs::remove(dir.path() / "dd.copy");
    if (auto r = in.discard(dev, meta.transfer); !r)
      return state.SkipWithError(r.error().message().c_str());
    state.ResumeTiming();
  }
  const double mb = static_cast<double>(kPiece * kPieces) / 1e6;
  state.counters["MB_per_s"] = mb / ours;
  state.counters["b3sum_MB_per_s"] = theirs > 0 ? mb / theirs : 0;
  state.counters["ratio_to_b3sum"] = theirs > 0 ? (mb / ours) / (mb / theirs) : 0;
  state.counters["dd_fsync_MB_per_s"] = dd > 0 ? mb / dd : 0;
  state.counters["ratio_to_dd_fsync"] = dd > 0 ? (mb / ours) / (mb / dd) : 0;
}
BENCHMARK(BM_Receive1GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Append1000(benchmark::State& state) {
  qor_testkit::TempDir dir("qor-received-bench");
  double appends_per_s = 0;
  for (auto _ : state) {
    qor_library::incoming::ReceivedLog log(
        dir.path() / "received.jsonl", "fbench",
        qor_files::OwnChanges::make(qor_clock::SystemClock::shared()));
    qor_record::ids::DeviceId phone;
    phone.bytes[0] = 1;
    const auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      qor_library::incoming::Record r;
      r.path = "Anna/Phone/2024/01/IMG_" + std::to_string(i) + ".HEIC";
      r.hash.bytes[0] = static_cast<std::uint8_t>(i);
      r.size = 2'000'000;
      r.stored_ms = 1'700'000'000'000 + i;
      r.phone = phone;
      if (auto a = log.append(std::span(&r, 1)); !a)
        return state.SkipWithError(a.error().message().c_str());
    }
    appends_per_s = 1000 / seconds_since(t0);
    state.PauseTiming();
    fs::remove(dir.path() / "received.jsonl");
    state.ResumeTiming();
  }
  state.counters["appends_per_s"] = appends_per_s;
}
BENCHMARK(BM_Append1000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
