// Freeing carried photos once the Photo home holds them: `carry_free` over
// 1,000 carried files of 5 MB (QOR_CARRY_BENCH_FILES sets another count),
// in MB/s hashed, beside b3sum on one thread over the same files, which is
// the hashing each free does before it removes anything.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_family.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/incoming/incoming.hpp"
#include "qor/library/qordir/family_json.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = qor_library::core;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kFileBytes = 5'000'000;

// An unset variable gives 1,000. A set one is read as a decimal number, and text that doesn't
// start with one gives 0.
std::size_t file_count() {
  const char* n = std::getenv("QOR_CARRY_BENCH_FILES");
  return n != nullptr ? std::strtoul(n, nullptr, 10) : 1'000;
}

// A Viewer's family.json: the benchmarks' own, in the Viewer's role.
qor_library::qordir::FamilyJson family(const qor_record::ids::DeviceId& me) {
  auto f = qor_library::core::bench::bench_family(me);
  f.role = "viewer";
  return f;
}

// Bytes that no two files share.
std::string file_bytes(std::uint64_t seed) {
  std::string out(kFileBytes, '\0');
  // The + 1 lets seed 0 start from 1, because a xorshift state of zero would stay zero and fill
  // the file with zero bytes. The multiplier is odd, so different seeds give different states and
  // thus different first words.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t i = 0; i < out.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Writes each word lowest byte first. The second condition stops inside the last word if the
    // size is no multiple of 8; 5,000,000 bytes are exactly 625,000 words.
    for (std::size_t b = 0; b < 8 && i + b < out.size(); ++b)
      out[i + b] = static_cast<char>(x >> (8 * b));
  }
  return out;
}

void BM_CarryFree(benchmark::State& state) {
  const std::size_t n = file_count();
  for (auto _ : state) {
    // Freeing uses up the files, so each pass builds a new library and new carried files, outside
    // the benchmark's timer.
    state.PauseTiming();
    qor_testkit::TempDir dir("qor-carry-bench");
    const fs::path root = dir.path() / "Photos";
    fs::create_directories(root);
    qor_record::ids::DeviceId me;
    me.bytes.fill(1);
    qor_record::ids::DeviceId phone;
    // An id other than the library's own, so the files come from another device. Its text also
    // names the folder that b3sum reads below.
    phone.bytes.fill(7);
    auto clock = qor_clock::SystemClock::shared();
    const auto sfs = qor_files::SafeFs::make(clock);
    const qor_library::qordir::QorPaths paths(root);
    fs::create_directories(paths.root);
    if (!sfs.write_json(paths.family_json, family(me))) return state.SkipWithError("family.json");
    lib::LibraryConfig config;
    config.photo_folder = root;
    config.engine_version = "bench";
    config.clock = clock;
    config.host = "bench";
    config.device = me;
    config.known = true;
    auto opened = lib::Library::open_with(std::move(config), {}, false);
    if (!opened) return state.SkipWithError("open");
    const lib::Library& library = opened->library;

    std::vector<qor_record::ids::Hash32> hashes;
    fs::create_directories(paths.incoming);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string bytes = file_bytes(i);
      qor_library::incoming::Finished f;
      f.part_path = paths.incoming / ("b" + std::to_string(i) + ".part");
      f.meta_path = paths.incoming / ("b" + std::to_string(i) + ".json");
      qor_testkit::write_file(f.part_path, bytes);
      qor_testkit::write_file(f.meta_path, "{}");
      // Hash and size come from the same bytes that were just written to the part file, so the
      // record matches what is on disk.
      f.hash = qor_record::crypto::blake3_256(bytes);
      f.size = bytes.size();
      f.device = phone;
      f.meta.file_name = "IMG_" + std::to_string(i) + ".bin";
      f.meta.purpose = "carry";
      f.meta.kind = "original";
      f.meta.expected_size = f.size;
      if (!library.carry_place(f)) return state.SkipWithError("carry_place");
      hashes.push_back(f.hash);
    }
    const fs::path folder = paths.carry / phone.text();

    // The same files through b3sum first, which also brings them into the
    // page cache for both.
    const auto b0 = Clock::now();
    // The pattern relies on the ".bin" names given above. The time taken covers starting the shell
    // and the tool as well as the hashing.
    const auto sums = qor_testkit::run_command("cd '" + folder.string() +
                                               "' && b3sum --num-threads 1 --no-names *.bin");
    const double b3sum_s = std::chrono::duration<double>(Clock::now() - b0).count();
    if (sums.status != 0) return state.SkipWithError("b3sum");

    state.ResumeTiming();
    // The counters rest on this clock and not on the benchmark's timer, so ours and b3sum's are
    // measured the same way.
    const auto t0 = Clock::now();
    std::uint64_t freed = 0;
    for (const auto& h : hashes) freed += library.carry_free(h).freed;
    const double ours_s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.PauseTiming();
    // Checked after the clock stops. A pass that freed fewer copies did less work, so it ends in
    // an error and reports no speed.
    if (freed != n) return state.SkipWithError("not every copy was freed");

    // With the defaults this is 1,000 * 5,000,000 / 1e6 = 5,000 MB.
    const double mb = static_cast<double>(n * kFileBytes) / 1e6;
    state.counters["files"] = static_cast<double>(n);
    state.counters["carry_free_MBps"] = mb / ours_s;
    state.counters["b3sum_MBps"] = mb / b3sum_s;
    // The times stand inverted so that this equals our MB/s over b3sum's: 2 s for b3sum and 2.5 s
    // for freeing give 0.8, and above 1 freeing is the faster.
    state.counters["ratio_to_b3sum"] = b3sum_s / ours_s;
    state.ResumeTiming();
  }
}
// One pass is enough to wait for: with the defaults it writes, hashes and frees 5 GB.
BENCHMARK(BM_CarryFree)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
