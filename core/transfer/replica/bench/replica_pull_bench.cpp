// A Photo home's library of 2,000 photos and videos, 2.2 GB in all (two
// persons, eight years, nested folders, names with spaces and letters
// beyond ASCII), pulled whole into an empty Mirror library over real QUIC
// on 127.0.0.1 by the pull pass, from the serving side's own handler.
// Reported: MB/s, the process's CPU seconds for the pull, its peak RSS, and
// the same tree (the app's own folder left out) copied by
// `rsync -a --whole-file` from an rsync daemon on
// 127.0.0.1 in the same run, as a ratio of the two times (ours over
// rsync's), and beside `dd conv=fsync` of every file into a folder of this
// disk, the durable copy a pull is held to (rsync flushes nothing); then
// the pass in step that follows, in ms. Each pull is checked byte for byte
// with b3sum, outside the timing; a failed anchor fails the program.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qor/async/blocking.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/qordir/family_json.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/library/scan/listing.hpp"
#include "qor/media/jpegenc/jpegenc.hpp"
#include "qor/roles/computer_plan/changes.hpp"
#include "qor/testkit/bench_usage.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/picture.hpp"
#include "qor/testkit/rsync_daemon.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/transfer/replica/pass.hpp"
#include "serve_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qor_library::core::Library;
using Steady = std::chrono::steady_clock;

constexpr std::uint32_t kPhotos = 1'900;
constexpr std::uint32_t kVideos = 100;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "replica_pull_bench: %s failed\n", what);
    std::exit(1);
  }
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

qor_record::ids::DeviceId device(std::uint8_t fill) {
  qor_record::ids::DeviceId d;
  d.bytes.fill(fill);
  return d;
}

// A library of its own in `folder`, opened with the family's two persons.
Library open_library(const fs::path& folder, std::uint8_t me,
                     std::shared_ptr<qor_clock::ManualClock> clock) {
  qor_library::qordir::QorPaths paths{folder};
  fs::create_directories(paths.root);
  qor_library::qordir::FamilyJson family;
  family.family = "fmzxw6ytboi4dqnrrgq3tonjzga";
  family.genesis = "9f2c";
  family.root_key = "rk-1";
  family.family_name = "Family";
  family.device = device(me).text();
  family.role = "photo_home";
  family.folder_instance = "0123456789abcdef0fedcba987654321";
  family.key_ref = nullptr;
  family.fs = "ext4";
  family.album_folders = "none";
  family.app_version = "0.1.0";
  const auto sfs = qor_files::SafeFs::make(clock);
  must(sfs.write_json(paths.family_json, family).has_value(), "family.json");
  qor_library::core::LibraryConfig c;
  c.photo_folder = folder;
  c.engine_version = "bench";
  c.clock = clock;
  c.host = "bench-host";
  c.device = device(me);
  c.known = true;
  c.seams.warm_readers = false;
  qor_library::owners::FolderInputs in;
  const std::vector<std::uint8_t> key(32, 0);
  qor_record::ids::PersonId anna, ben;
  anna.bytes.fill(7);
  ben.bytes.fill(8);
  in.persons = {{anna, "Anna", {1, 0, key}}, {ben, "Ben", {1, 0, key}}};
  auto opened = Library::open_with(std::move(c), in, false);
  must(opened.has_value(), "opening a library");
  return std::move(opened->library);
}

// A small real JPEG, then noise to `size`: readers stop at its end marker.
std::string photo(std::uint32_t seed, std::size_t size) {
  const auto picture = qor_testkit::test_photo(32, 32, seed);
  const auto jpeg = qor_media::jpegenc::encode_rgb(32, 32, picture.rgb, 90).value();
  std::string b(jpeg.begin(), jpeg.end());
  b.reserve(size);
  std::uint32_t x = seed * 2654435761u + 1;
  while (b.size() < size) {
    x = x * 1664525u + 1013904223u;
    b.push_back(static_cast<char>(x >> 24));
  }
  return b;
}

// A QuickTime file's first box, then noise to `size`.
std::string movie(std::uint32_t seed, std::size_t size) {
  std::string b(
      "\0\0\0\x14"
      "ftypqt  \0\0\0\0qt  ",
      20);
  b.reserve(size);
  std::uint32_t x = seed * 2246822519u + 3;
  while (b.size() < size) {
    x = x * 1664525u + 1013904223u;
    b.push_back(static_cast<char>(x >> 24));
  }
  return b;
}

// `b3sum` of every file below the folder but the app's own, by name.
std::string sums(const fs::path& folder) {
  const auto r = qor_testkit::run_command(
      "cd '" + folder.string() +
      "' && find . -type f ! -path './.qor/*' -print0 | LC_ALL=C sort -z | xargs -0 b3sum");
  must(r.status == 0 && !r.out.empty(), "b3sum");
  return r.out;
}

// Seconds for `dd conv=fsync` to copy every file below `folder` but the
// app's own into `dest`, one process a file, the copies then removed.
double dd_fsync_seconds(const fs::path& folder, const fs::path& dest) {
  fs::remove_all(dest);
  fs::create_directories(dest);
  const auto t0 = Steady::now();
  const auto r = qor_testkit::run_command(
      "cd '" + folder.string() +
      "' && find . -type f ! -path './.qor/*' -print0 | xargs -0 sh -c 'for f; do dd if=\"$f\" "
      "of=\"" +
      dest.string() + "/${f##*/}\" bs=1M conv=fsync status=none || exit 1; done' dd");
  const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  must(r.status == 0, "dd conv=fsync");
  fs::remove_all(dest);
  return seconds;
}

struct Pull {
  qor_testkit::TempDir dir{"qor-replica-pull-bench"};
  fs::path home_folder = dir.path() / "Home";
  std::shared_ptr<qor_clock::ManualClock> home_clock = qor_clock::ManualClock::shared();
  std::optional<Library> home;
  std::uint64_t bytes = 0;

  Pull() {
    // Ahead of the real clock, so that the files count as settled for the
    // home's scan.
    home_clock->set_wall_ms(now_ms() + 20 * 60 * 1000);
    for (std::uint32_t n = 0; n < kPhotos + kVideos; ++n) {
      const bool video = n >= kPhotos;
      const std::string person = n % 3 == 0 ? "Ben" : "Anna";
      const std::string folder = n % 5 == 0
                                     ? fmt::format("Ferien in Österreich/Été {}", 2017 + n % 8)
                                     : fmt::format("Phone/{}/{:02}", 2017 + n % 8, 1 + n % 12);
      const std::string name =
          video ? fmt::format("clip {:04}.mov", n) : fmt::format("IMG {:04}.jpg", n);
      const std::string bytes_of = video ? movie(n, (8u << 20) + (n % 5) * (1u << 20))
                                         : photo(n, (256u << 10) + (n * 7919u) % (768u << 10));
      const fs::path p = home_folder / person / folder / name;
      fs::create_directories(p.parent_path());
      std::FILE* f = std::fopen(p.c_str(), "wb");
      must(f != nullptr && std::fwrite(bytes_of.data(), 1, bytes_of.size(), f) == bytes_of.size(),
           "writing the home's files");
      std::fclose(f);
      bytes += bytes_of.size();
    }
    home.emplace(open_library(home_folder, 9, home_clock));
    must(home->scan(qor_library::scan::Scope::all()).has_value(), "the home's scan");
  }

  // Seconds of a pull into a fresh, empty Mirror library, and the ms of the
  // pass in step after it.
  std::pair<double, double> pull_once() {
    const fs::path mirror_folder = dir.path() / "Mirror";
    fs::remove_all(mirror_folder);
    auto mirror_clock = qor_clock::ManualClock::shared();
    mirror_clock->set_wall_ms(now_ms());
    Library mirror = open_library(mirror_folder, 1, mirror_clock);
    replica_test::SessionPair pair{qor_clock::ManualClock::shared()};
    qor_async::configure_blocking_pool(pair.ioc, 4);
    auto pass = [&](std::uint64_t want) {
      pair.connect(replica_test::kMirrorCode);
      auto serving = qor_async::spawn(
          pair.ioc.get_executor(), qor_transfer::replica::ReplicaHandler(
                                       qor_transfer::replica::role::photo_home, *home, pair.clock)
                                       .serve(std::move(*pair.home)));
      pair.home.reset();
      qor_transfer::replica::PullOptions o;
      o.mirror = qor_roles::computer_plan::changes::ComputerMirror::make(mirror, mirror_clock);
      const auto t0 = Steady::now();
      auto report = pair.run(qor_transfer::replica::pull_with(std::move(*pair.puller), std::move(o),
                                                              mirror, pair.pclock, nullptr),
                             std::chrono::seconds(1800));
      const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
      pair.puller.reset();
      must(report.has_value() && report->complete, "a complete pass");
      must(report->copied == want, "every file copied");
      while (!serving.is_finished()) pair.ioc.run_for(2ms);
      return seconds;
    };
    const double first = pass(kPhotos + kVideos);
    // Outside the timing: every file arrived whole, by the outside tool.
    must(sums(mirror_folder) == sums(home_folder), "the same bytes on both sides");
    const double second = pass(0);
    return {first, second * 1000.0};
  }
};

void BM_PullVsRsync(benchmark::State& state) {
  static Pull b;
  for (auto _ : state) {
    const double cpu0 = qor_testkit::cpu_seconds();
    const auto [ours, in_step_ms] = b.pull_once();
    const double cpu = qor_testkit::cpu_seconds() - cpu0;
    const auto theirs =
        qor_testkit::rsync_daemon_tree_seconds(b.home_folder, b.dir.path(), "/.qor");
    must(theirs.has_value(), "rsync");
    const double dd = dd_fsync_seconds(b.home_folder, b.dir.path() / "dd-dest");
    state.SetIterationTime(ours);
    state.counters["MB_per_s"] = static_cast<double>(b.bytes) / 1e6 / ours;
    state.counters["cpu_s"] = cpu;
    state.counters["peak_rss_MiB"] = qor_testkit::peak_rss_mib();
    state.counters["rsync_MB_per_s"] = static_cast<double>(b.bytes) / 1e6 / *theirs;
    state.counters["ratio_time_vs_rsync"] = ours / *theirs;
    state.counters["dd_fsync_MB_per_s"] = static_cast<double>(b.bytes) / 1e6 / dd;
    state.counters["ratio_time_vs_dd_fsync"] = ours / dd;
    state.counters["in_step_pass_ms"] = in_step_ms;
  }
}
BENCHMARK(BM_PullVsRsync)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace
