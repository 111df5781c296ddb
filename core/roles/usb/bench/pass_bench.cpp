// A copy pass of a library of 200 photos of 10 MiB (2 GiB) to a Mirror
// folder on an ext4 loop drive, beside `cp -r` + `sync` and `rsync -a` +
// `sync` of the same tree to the same drive in the same run; then the pass
// over the unchanged library beside a no-op `rsync -a`. The pass syncs each
// photo and reads it back from the drive, which the tools do not. A pass
// that does not copy every photo, or a tool that fails, fails the program
// rather than report a ratio against it.
//
// QOR_BENCH_PASS_FILES sets the number of photos (200 by default), for a
// machine short of disk.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "qor/clock/clock.hpp"
#include "qor/files/hash.hpp"
#include "qor/roles/usb/mirror.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/drive.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor_roles::usb;
using qor_testkit::run_command;

constexpr std::uint64_t kFileBytes = 10ull << 20;

class FolderSource final : public PhotoSource {
 public:
  std::vector<ReplicaItem> list;
  fs::path root;
  std::expected<std::vector<ReplicaItem>, MirrorError> items() const override { return list; }
  std::expected<std::optional<fs::path>, MirrorError> file(const Hash32& hash) const override {
    for (const auto& item : list)
      if (item.hash == hash) return root / item.rel_path;
    return std::nullopt;
  }
};

class Roomy final : public qor_library::diskguard::SpaceSource {
 public:
  std::string debug() const override { return "Roomy"; }
  std::expected<qor_library::diskguard::Space, std::error_code> space(
      const fs::path&) const override {
    return qor_library::diskguard::Space{1ull << 40, 1ull << 39};
  }
};

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_DrivePass(benchmark::State& state) {
  int files = 200;
  if (const char* n = std::getenv("QOR_BENCH_PASS_FILES")) files = std::atoi(n);
  const std::uint64_t total = static_cast<std::uint64_t>(files) * kFileBytes;
  qor_testkit::TempDir dir("qor-usb-bench");
  const unsigned mib = static_cast<unsigned>(total * 23 / 10 / (1 << 20) + 256);
  qor_testkit::TestDrive drive(dir.path(), qor_testkit::DriveFs::ext4, mib);
  if (!drive.mounted()) {
    state.SkipWithError(drive.why_not().c_str());
    return;
  }
  FolderSource source;
  source.root = dir.path() / "lib";
  std::mt19937_64 gen(1);
  std::string bytes(kFileBytes, '\0');
  for (int i = 0; i < files; ++i) {
    for (std::size_t b = 0; b + 8 <= bytes.size(); b += 8) {
      const std::uint64_t v = gen();
      std::memcpy(bytes.data() + b, &v, 8);
    }
    const std::string rel =
        "Mum/" + std::to_string(2000 + i % 10) + "/IMG_" + std::to_string(i) + ".jpg";
    fs::create_directories((source.root / rel).parent_path());
    std::ofstream(source.root / rel, std::ios::binary).write(bytes.data(), bytes.size());
    ReplicaItem item;
    item.hash = qor_files::hash_file(source.root / rel)->hash;
    item.size = kFileBytes;
    item.rel_path = rel;
    source.list.push_back(item);
  }

  auto clock = qor_clock::SystemClock::shared();
  auto env =
      std::make_shared<env::Env>(env::Env{.fs = qor_files::SafeFs::make(clock), .clock = clock});
  env->disk_guard = {0.0, 0.0, 0.0};
  env->free_space = std::make_shared<Roomy>();
  const fs::path root = drive.point() / "Mirror";
  const DriveLayout layout(root);
  (void)layout.ensure(env->fs);
  MirrorJson m;
  m.family = "F";
  m.genesis = "G";
  qor_record::ids::DriveId id;
  id.bytes.fill(3);
  m.drive = id.text();
  m.fs = "ext4";
  (void)env->fs.write_json(layout.mirror_json, m);
  auto mirror = UsbMirror::open(env, root, dir.path() / "state");
  if (!mirror) {
    state.SkipWithError("no mirror");
    return;
  }
  qor_record::ids::DeviceId device;
  device.bytes.fill(1);
  const PassOptions options(device);
  // Each run starts with nothing waiting to be written; the page cache is
  // left alone, as the machine is shared.
  const auto drop = [] { (void)run_command("sync"); };

  // A ratio against a side that failed means nothing.
  const auto must = [](bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "pass_bench: %s failed\n", what);
    std::exit(1);
  };
  const auto tool = [&](const std::string& command, const char* what) {
    must(run_command(command).status == 0, what);
  };
  const auto pass = [&](std::uint64_t copied, const char* what) {
    auto report = mirror->run_pass(source, options);
    must(report && report->outcome == PassOutcome::complete && report->copied == copied &&
             report->failed == 0,
         what);
  };

  double pass_s = 0, cp_s = 0, rsync_s = 0, again_s = 0, rsync_noop_s = 0;
  for (auto _ : state) {
    drop();
    pass_s = seconds([&] { pass(static_cast<std::uint64_t>(files), "the copy pass"); });
    drop();
    cp_s = seconds([&] {
      tool("cp -r " + q(source.root) + " " + q(drive.point() / "cp") + " && sync", "cp -r");
    });
    tool("rm -rf " + q(drive.point() / "cp"), "rm -rf");
    drop();
    rsync_s = seconds([&] {
      tool("rsync -a " + q(source.root) + "/ " + q(drive.point() / "rsync") + "/ && sync",
           "rsync -a");
    });
    drop();
    again_s = seconds([&] { pass(0, "the unchanged pass"); });
    drop();
    rsync_noop_s = seconds([&] {
      tool("rsync -a " + q(source.root) + "/ " + q(drive.point() / "rsync") + "/",
           "the no-op rsync -a");
    });
  }
  const double mb = static_cast<double>(total) / 1e6;
  state.counters["pass_MBps"] = mb / pass_s;
  state.counters["cp_sync_MBps"] = mb / cp_s;
  state.counters["rsync_sync_MBps"] = mb / rsync_s;
  state.counters["pass_over_cp"] = cp_s / pass_s;
  state.counters["pass_over_rsync"] = rsync_s / pass_s;
  state.counters["unchanged_pass_ms"] = again_s * 1000;
  state.counters["rsync_noop_ms"] = rsync_noop_s * 1000;
  state.counters["unchanged_pass_over_rsync"] = rsync_noop_s / again_s;
}
BENCHMARK(BM_DrivePass)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
