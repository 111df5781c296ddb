// Storing 5,000 small JPEGs from a phone into one month folder: files per
// second. Beside it, in the same run on the same files: cp of them into
// one folder followed by sync (the durable copy the store is held to), and
// mv into one folder, the move every store ends in. The files are synced
// before either side is timed, so that neither pays for the other's writes;
// when cp or mv fails the program fails rather than report a ratio.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_family.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/core/store.hpp"
#include "qor/library/incoming/incoming.hpp"
#include "qor/library/names/names.hpp"
#include "qor/library/qordir/family_json.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/media/jpegenc/jpegenc.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/picture.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = qor_library::core;
using Clock = std::chrono::steady_clock;
constexpr int kFiles = 5'000;

// A ratio against an outside tool that did not run means nothing.
[[noreturn]] void anchor_failed(const char* what) {
  std::fprintf(stderr, "store_bench: %s did not run\n", what);
  std::exit(1);
}

void BM_StoreIntoOneMonth(benchmark::State& state) {
  const auto picture = qor_testkit::test_photo(32, 32, 1);
  const auto encoded = qor_media::jpegenc::encode_rgb(32, 32, picture.rgb, 80).value();
  const std::string jpeg(encoded.begin(), encoded.end());
  for (auto _ : state) {
    state.PauseTiming();
    qor_testkit::TempDir dir("qor-store-bench");
    const fs::path root = dir.path() / "Photos";
    fs::create_directories(root);
    qor_record::ids::DeviceId me;
    me.bytes.fill(1);
    auto clock = qor_clock::SystemClock::shared();
    const auto sfs = qor_files::SafeFs::make(clock);
    const qor_library::qordir::QorPaths paths(root);
    fs::create_directories(paths.root);
    if (!sfs.write_json(paths.family_json, qor_library::core::bench::bench_family(me)))
      return state.SkipWithError("family.json");
    lib::LibraryConfig config;
    config.photo_folder = root;
    config.engine_version = "bench";
    config.device = me;
    config.known = true;
    config.host = "bench";
    auto opened = lib::Library::open_with(config, {}, false);
    if (!opened) return state.SkipWithError("open");
    lib::Library library = std::move(opened->library);

    std::vector<qor_library::incoming::Finished> parts;
    fs::create_directories(dir.path() / "mv-src");
    fs::create_directories(dir.path() / "mv-dst");
    for (int i = 0; i < kFiles; ++i) {
      // Bytes after the end mark keep the picture and change the hash.
      const std::string bytes = jpeg + std::to_string(i);
      qor_library::incoming::Finished f;
      f.part_path = paths.incoming / ("t" + std::to_string(i) + ".part");
      f.meta_path = paths.incoming / ("t" + std::to_string(i) + ".json");
      qor_testkit::write_file(f.part_path, bytes);
      qor_testkit::write_file(f.meta_path, "{}");
      qor_testkit::write_file(dir.path() / "mv-src" / ("IMG_" + std::to_string(i) + ".jpg"), bytes);
      f.hash = qor_record::crypto::blake3_256(bytes);
      f.size = bytes.size();
      f.device = me;
      f.meta.file_name = "IMG_" + std::to_string(i) + ".jpg";
      f.meta.capture = qor_library::incoming::PartCapture{1'700'000'000'000, 0, std::nullopt};
      parts.push_back(std::move(f));
    }
    ::sync();
    state.ResumeTiming();

    double store_s = 0;
    bool failed = false;
    const auto s0 = Clock::now();
    if (state.range(0) == 0) {
      for (auto& f : parts) failed |= !library.store(std::move(f));
    } else if (state.range(0) == 1) {
      for (const auto& r : library.store_all(std::move(parts), std::nullopt)) failed |= !r;
    } else {
      // A phone's parallel streams: each finished file is stored by the
      // stream that received it.
      const auto streams = static_cast<std::size_t>(state.range(0));
      std::atomic<std::size_t> next{0};
      std::atomic<bool> bad{false};
      std::vector<std::thread> threads;
      for (std::size_t t = 0; t < streams; ++t) {
        threads.emplace_back([&] {
          for (std::size_t i = next++; i < parts.size(); i = next++) {
            if (!library.store(std::move(parts[i]))) bad = true;
          }
        });
      }
      for (auto& t : threads) t.join();
      failed = bad;
    }
    store_s = std::chrono::duration<double>(Clock::now() - s0).count();
    if (failed) return state.SkipWithError("store failed");
    const auto c0 = Clock::now();
    const auto cp = qor_testkit::run_command("cd '" + dir.path().string() +
                                             "' && mkdir cp-dst && cp mv-src/* cp-dst/ && sync");
    const double cp_s = std::chrono::duration<double>(Clock::now() - c0).count();
    if (cp.status != 0) anchor_failed("cp");
    const auto t0 = Clock::now();
    const auto mv = qor_testkit::run_command("cd '" + dir.path().string() +
                                             "' && find mv-src -type f -exec mv -t mv-dst {} +");
    const double mv_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (mv.status != 0) anchor_failed("mv");

    state.counters["files_per_s"] = kFiles / store_s;
    state.counters["cp_sync_files_per_s"] = kFiles / cp_s;
    state.counters["ratio_to_cp_sync"] = store_s / cp_s;
    state.counters["mv_files_per_s"] = kFiles / mv_s;
    state.counters["ratio_to_mv"] = store_s / mv_s;
  }
}
// 0: one store after another; 1: all at once (`store_all`, as a camera
// import hands them over); 8: eight threads storing, as a phone's streams.
BENCHMARK(BM_StoreIntoOneMonth)
    ->Arg(0)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
