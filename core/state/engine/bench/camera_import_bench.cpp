// A 2 GiB DCIM folder imported from one tmpfs into a library on another
// folder of tmpfs, the camera list read once a second as the page does,
// beside `cp -r` of the same folder in the same run, as a ratio. The size
// is QOR_CAMERA_BENCH_MIB (MiB, default 2048); the folders go under
// QOR_CAMERA_BENCH_DIR (default /dev/shm).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "qor/api/events/bus.hpp"
#include "qor/library/core/create.hpp"
#include "qor/media/camera/folder_card.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using qor_net::testfamily::TestFamily;

// Files are written whole at this size, so the default 2048 MiB makes 64 of them.
constexpr std::uint64_t kItemBytes = 32ULL << 20;

// A failed step ends the whole process, so no ratio is reported from half a run.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "camera_import_bench: %s failed\n", what);
    std::exit(1);
  }
}

// An unset and an empty variable both give the fallback.
std::uint64_t env_u(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::strtoull(v, nullptr, 10) : fallback;
}

double seconds_since(Steady::time_point t) {
  return std::chrono::duration<double>(Steady::now() - t).count();
}

void BM_CameraImportBesideCp(benchmark::State& bench) {
  const char* base_env = std::getenv("QOR_CAMERA_BENCH_DIR");
  const fs::path base = base_env != nullptr ? base_env : "/dev/shm";
  const std::uint64_t total = env_u("QOR_CAMERA_BENCH_MIB", 2048) << 20;
  for (auto _ : bench) {
    // The process id keeps two benches running at once apart; the removal below clears what an
    // earlier process with the same id left.
    const fs::path dir = base / ("qor-camera-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const fs::path card = dir / "card";
    fs::create_directories(card / "DCIM" / "100BENCH");
    // JPEG-like files of 32 MiB, each different.
    std::string bytes(kItemBytes, '\0');
    std::uint64_t n = 0;
    for (std::uint64_t made = 0; made < total; made += kItemBytes, ++n) {
      // One byte in each 4096 is set. Since i is a multiple of 4096, its low byte is 0 and the
      // value is n modulo 256: file 5 gets fives. Contents therefore differ between up to 256
      // files, which is 8 GiB.
      for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(n + i);
      // The header goes in after the loop, which also writes index 0 and would overwrite its first
      // byte.
      bytes[0] = '\xFF';
      bytes[1] = '\xD8';
      bytes[2] = '\xFF';
      bytes[3] = '\xE0';
      qor_testkit::write_file(
          card / "DCIM" / "100BENCH" / ("IMG_" + std::to_string(1000 + n) + ".JPG"), bytes);
    }

    auto clock = qor_clock::SystemClock::shared();
    TestFamily fam;
    qor_net::shared::SharedRecord record(fam.record_for(TestFamily::id(fam.home)));
    qor_library::core::LibraryConfig c;
    c.photo_folder = dir / "Photos";
    c.engine_version = "bench";
    c.clock = clock;
    c.host = "bench";
    qor_library::core::NewFamily f;
    f.family = "fmzxw6ytboi4dqnrrgq3tonjzga";
    f.genesis = "9f2c";
    f.root_key = "rk-1";
    f.family_name = "Bench";
    f.role = "photo_home";
    f.key_ref = nlohmann::json{{"store", "file"}, {"id", 7}};
    auto created = qor_library::core::Library::create(std::move(c), f, {});
    must(created.has_value(), "library");

    qor_engine::EngineStateConfig config;
    config.clock = clock;
    config.app_data = dir / "app";
    config.events = std::make_shared<qor_api::events::EventBus>(clock);
    auto state = qor_state::EngineState::create(std::move(config));
    state->set_node_family(qor_state::camera::NodeFamily{record, fam.home_keys});
    state->set_library(std::move(created->library));
    state->camera_attach(std::make_shared<qor_media::camera::FolderCard>(
        card, "mount:" + card.native(), qor_media::camera::StorageKind::Card));
    // Work begun by attaching the card is waited for here, so that it does not count in the
    // import's time.
    state->join_camera_threads();

    const auto start = Steady::now();
    auto answer =
        state->camera_import("c1", {{"person_id", fam.person.text()}, {"remember", false}});
    // An answer without an error is not enough: it must also say that the import started.
    must(answer.has_value() && (*answer)["started"] == true, "import start");
    std::atomic<bool> running{true};
    std::uint64_t polls = 0;
    // Reads the list beside the import, so its cost is part of the measured time. It stops by
    // itself once the state is no longer "running", or when the flag is cleared.
    std::thread poller([&] {
      while (running) {
        const auto list = state->cameras_json();
        ++polls;
        if (list["items"][0]["state"] != "running") break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    });
    state->join_camera_threads();
    // Taken before the poller is joined, because the poller may still be in its one-second sleep
    // and would add up to that much.
    const double imported_s = seconds_since(start);
    running = false;
    poller.join();
    // Joined threads only show that the work ended; the state shows that it ended well.
    must(state->cameras_json()["items"][0]["state"] == "done", "import end");

    const auto cp_start = Steady::now();
    // The copy lands beside the library while the card and the imported photos are still there, so
    // the folder needs room for about three times the size, some 6 GiB by default. The quotes keep
    // a path with spaces in one piece.
    const std::string cp = "cp -r '" + card.native() + "' '" + (dir / "cp").native() + "'";
    must(std::system(cp.c_str()) == 0, "cp -r");
    const double cp_s = seconds_since(cp_start);

    // The engine state is let go before the folder that holds its library and app data is removed.
    state.reset();
    fs::remove_all(dir);
    bench.counters["MiB"] = static_cast<double>(total >> 20);
    bench.counters["import_s"] = imported_s;
    bench.counters["cp_s"] = cp_s;
    // Above 1 the import is slower than cp: 6 s beside 4 s gives 1.5.
    bench.counters["import_over_cp"] = imported_s / cp_s;
    bench.counters["import_MiB_s"] = static_cast<double>(total >> 20) / imported_s;
    bench.counters["list_reads"] = static_cast<double>(polls);
  }
}
// Read the counters, not the benchmark's own time, which also covers making the files and running
// cp. The counters are assigned, not summed, so a second iteration would replace the first one's
// figures.
BENCHMARK(BM_CameraImportBesideCp)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
