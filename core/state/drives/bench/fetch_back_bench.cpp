// Missing photos copied back from a backup drive: 500 photos of 5 MB that
// the library lost, copied back by one call from the Mirror folder of an
// ext4 loop drive, beside `cp -r` + `sync` of the same files from the same
// drive to the library's disk in the same run. The copy back hashes each
// photo on the way and syncs it into place, which cp does not.
//
// QOR_BENCH_FETCH_FILES sets the number of photos (500 by default, which is
// also one call's budget), for a machine short of disk.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_family.hpp"
#include "engine_over.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/roles/usb/drive_index.hpp"
#include "qor/roles/usb/layout.hpp"
#include "qor/state/drives/drive_files.hpp"
#include "qor/state/drives/fetch_back.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/drive.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qor_library::core::Library;
using qor_net::testfamily::TestFamily;
using qor_testkit::run_command;

constexpr std::size_t kFileBytes = 5'000'000;

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::uint64_t real_now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A Photo home's library in `folder`, with the person folder "Mum"; no room
// kept free, so that only the photos decide what fits.
std::optional<Library> photo_home_library(const fs::path& folder, const TestFamily& family,
                                          const std::shared_ptr<qor_clock::ManualClock>& clock) {
  const qor_library::qordir::QorPaths paths(folder);
  const auto sfs = qor_files::SafeFs::make(clock);
  fs::create_directories(paths.root);
  if (!sfs.write_json(paths.family_json,
                      qor_library::core::bench::bench_family(TestFamily::id(family.home))))
    return std::nullopt;
  qor_testkit::write_file(
      paths.settings_json,
      R"({"v":1,"disk_guard":{"min_free_percent":0,"min_free_gb":0,"warn_margin_gb":0}})");
  qor_library::owners::FolderInputs inputs;
  qor_record::ids::PersonId mum;
  mum.bytes.fill(10);
  inputs.persons.push_back({mum, "Mum", {1, 0, std::vector<std::uint8_t>(32, 0)}});
  fs::create_directories(folder / "Mum");
  qor_library::core::LibraryConfig c;
  c.photo_folder = folder;
  c.engine_version = "bench";
  c.clock = clock;
  c.host = "bench-host";
  c.device = TestFamily::id(family.home);
  c.known = true;
  c.seams.warm_readers = false;
  auto opened = Library::open_with(std::move(c), inputs, false);
  if (!opened) return std::nullopt;
  return std::move(opened->library);
}

void BM_FetchBack(benchmark::State& state) {
  int files = 500;
  if (const char* n = std::getenv("QOR_BENCH_FETCH_FILES")) files = std::atoi(n);
  const std::uint64_t total = static_cast<std::uint64_t>(files) * kFileBytes;
  qor_testkit::TempDir dir("qor-fetch-back-bench");
  const auto mib = static_cast<unsigned>(total * 12 / 10 / (1 << 20) + 128);
  qor_testkit::TestDrive drive(dir.path() / "stick", qor_testkit::DriveFs::ext4, mib);
  if (!drive.mounted()) {
    state.SkipWithError(drive.why_not().c_str());
    return;
  }
  // The clock runs ahead of the real one, so that fresh files do not count
  // as still being written.
  auto clock = qor_clock::ManualClock::shared();
  clock->set_wall_ms(real_now_ms() + 20 * 60 * 1000);
  TestFamily family;
  const fs::path folder = dir.path() / "Photos";
  auto lib = photo_home_library(folder, family, clock);
  if (!lib) {
    state.SkipWithError("the library did not open");
    return;
  }

  qor_record::ids::DriveId id;
  id.bytes.fill(0xa1);
  family.write(family.home,
               {qor_record::body::DriveAdded{.drive = id, .name = "Stick", .fs = "ext4"}.item()});
  const qor_roles::usb::DriveLayout layout(drive.point() / "Family Photos");
  const auto sfs = qor_files::SafeFs::make(clock);
  (void)layout.ensure(sfs);
  qor_roles::usb::MirrorJson doc;
  doc.family = lib->family_info().family;
  doc.genesis = lib->family_info().genesis;
  doc.drive = id.text();
  doc.name = "Stick";
  doc.created_ms = 1'780'000'000'000;
  doc.created_by = TestFamily::id(family.home).text();
  doc.fs = "ext4";
  nlohmann::ordered_json out;
  to_json(out, doc);
  qor_testkit::write_file(layout.mirror_json, out.dump());

  // Every photo in the library and on the drive, taken in by one scan.
  std::mt19937_64 gen(1);
  std::string bytes(kFileBytes, '\0');
  qor_roles::usb::DriveIndex index;
  for (int i = 0; i < files; ++i) {
    for (std::size_t b = 0; b + 8 <= bytes.size(); b += 8) {
      const std::uint64_t v = gen();
      std::memcpy(bytes.data() + b, &v, 8);
    }
    std::memcpy(bytes.data(), "\xff\xd8\xff\xe0", 4);
    const std::string rel = "Mum/IMG_" + std::to_string(i) + ".jpg";
    qor_testkit::write_file(folder / rel, bytes);
    fs::create_directories((layout.root / rel).parent_path());
    qor_testkit::write_file(layout.root / rel, bytes);
    index.insert(rel, {qor_record::crypto::blake3_256(bytes), kFileBytes, 0});
  }
  // A scan, and the library's question about so many changes at once
  // answered.
  const auto scan = [&] {
    const bool scanned = lib->scan(qor_library::scan::Scope::all()).has_value();
    if (lib->mass_change_paused()) (void)lib->confirm_mass_change();
    return scanned;
  };
  const auto drives = qor_state::drives::drives_folder(*lib);
  fs::create_directories(drives);
  if (!scan() || !index.save(drives / (id.text() + ".index.json"), sfs)) {
    state.SkipWithError("the library or the drive index was not written");
    return;
  }
  // Lost from the library: gone at one scan, missing at a scan after the
  // grace time.
  fs::remove_all(folder / "Mum");
  fs::create_directories(folder / "Mum");
  clock->advance(std::chrono::seconds(1));
  scan();
  clock->advance(std::chrono::hours(24));
  scan();
  const auto missing = lib->missing();
  if (!missing || missing->size() != static_cast<std::size_t>(files)) {
    state.SkipWithError("the photos are not missing");
    return;
  }

  auto engine = qor_state::testing::engine_over(clock, dir.path() / "app", lib, family,
                                                TestFamily::id(family.home));
  qor_roles::usb_runs::MountInfo volume;
  volume.id = "loop";
  volume.path = drive.point();
  volume.label = "loop";
  volume.file_system = "ext4";
  volume.total_bytes = 1ull << 40;
  volume.free_bytes = 1ull << 39;
  engine->usb_mirrors().set_listers([volume] { return std::vector{volume}; },
                                    [] { return std::vector<qor_roles::usb_runs::MountInfo>{}; });

  // Each run starts with nothing waiting to be written; the page cache is
  // left alone, as the machine is shared.
  const auto drop = [] { (void)run_command("sync"); };
  double fetch_s = 0;
  double cp_s = 0;
  std::uint64_t copied = 0;
  for (auto _ : state) {
    drop();
    fetch_s = seconds([&] {
      copied = qor_state::drives::usb_fetch_back_for(*engine, std::nullopt,
                                                     static_cast<std::uint64_t>(files))
                   .copied;
    });
    drop();
    cp_s = seconds([&] {
      (void)run_command("cp -r " + q(layout.root / "Mum") + " " + q(dir.path() / "cp") +
                        " && sync");
    });
  }
  if (copied != static_cast<std::uint64_t>(files)) {
    state.SkipWithError(("copied back " + std::to_string(copied)).c_str());
    return;
  }
  const double mb = static_cast<double>(total) / 1e6;
  state.counters["fetch_back_MBps"] = mb / fetch_s;
  state.counters["cp_sync_MBps"] = mb / cp_s;
  state.counters["fetch_back_over_cp"] = cp_s / fetch_s;
}
BENCHMARK(BM_FetchBack)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
