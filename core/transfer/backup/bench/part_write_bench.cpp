// A phone's 1 GiB file arriving in 64 KiB chunks: through the chunk
// channel and the writer into a part file on the library's disk (hashed as
// it is written), then finished and placed. MB/s and CPU seconds, beside
// b3sum of the placed file in the same run, as a ratio (ours over b3sum's
// time: the writer does the disk writes and the hashing b3sum does alone).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_family.hpp"
#include "qor/async/async.hpp"
#include "qor/clock/clock.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/record/formats/hasher.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/transfer/backup/finish.hpp"
#include "qor/transfer/backup/parts.hpp"
#include "qor/transfer/backup/state.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = qor_async;
namespace lib = qor_library::core;
using namespace qor_transfer::backup;
namespace msg = qor_transfer::msg;
using Clock = std::chrono::steady_clock;
using Chunk = std::vector<std::uint8_t>;

// The send loop steps by this size, so the total must be a multiple of it: 1024 MiB / 64 KiB is
// exactly 16,384 chunks.
constexpr std::uint64_t kChunk = 64 * 1024;

// User plus system time of the whole process, so the runtime's workers and blocking threads count
// too, while a child process such as b3sum does not. Only the difference between two calls is of
// use.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Finds the placed file without knowing the library's folder layout; this relies on the part being
// larger than anything else under the root. The path is empty when no file has any bytes.
fs::path largest_file(const fs::path& root) {
  fs::path best;
  std::uintmax_t size = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.file_size() > size) {
      size = e.file_size();
      best = e.path();
    }
  }
  return best;
}

qa::asio::awaitable<std::expected<void, IndexError>> feed_and_write(
    std::shared_ptr<PartInHand> part, std::uint64_t total, const Chunk& pattern) {
  // At most 8 chunks (512 KiB) queue up, so a slow disk holds the sender back instead of filling
  // memory.
  auto [tx, rx] = qa::mpsc::channel<Chunk>(8);
  auto writer = qa::spawn(co_await qa::asio::this_coro::executor,
                          write_part(part, std::nullopt, std::move(rx)));
  for (std::uint64_t sent = 0; sent < total; sent += kChunk) {
    Chunk c = pattern;
    c[0] = static_cast<std::uint8_t>(sent >> 16);  // no two chunks alike
    // A failed send means the writer has ended early; the join below then gives its error.
    if (!co_await tx.send(std::move(c))) break;
  }
  { auto done = std::move(tx); }
  // The sender is destroyed just above because write_part runs until every sender is gone; with it
  // alive this join would never return.
  auto r = co_await writer.join();
  // The outer result tells whether the task ran to its end, the inner one whether its writes
  // succeeded.
  if (!r) co_return std::unexpected(gone("write"));
  co_return std::move(*r);
}

void BM_PartFile(benchmark::State& state) {
  const std::uint64_t total = static_cast<std::uint64_t>(state.range(0)) << 20;
  Chunk pattern(kChunk);
  for (std::size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<std::uint8_t>(i * 31 + 7);
  for (auto _ : state) {
    state.PauseTiming();
    // A new folder for each iteration, so the library never holds the file already.
    qor_testkit::TempDir dir("qor-part-bench");
    const fs::path root = dir.path() / "Photos";
    const qor_library::qordir::QorPaths paths(root);
    fs::create_directories(paths.root);
    qor_record::ids::DeviceId me, phone;
    me.bytes.fill(1);
    phone.bytes.fill(2);
    auto clock = qor_clock::SystemClock::shared();
    if (!qor_files::SafeFs::make(clock).write_json(paths.family_json,
                                                   lib::bench::bench_family(me))) {
      return state.SkipWithError("family.json");
    }
    lib::LibraryConfig config;
    config.photo_folder = root;
    config.engine_version = "bench";
    config.device = me;
    config.known = true;
    config.host = "bench";
    auto opened = lib::Library::open_with(config, {}, false);
    if (!opened) return state.SkipWithError("open");
    qa::Runtime rt({.workers = 2, .blocking_threads = 4});
    auto table = std::make_shared<LockTable>();
    Shared s(opened->library, clock, phone, qor_record::ids::PersonId{}, table);
    const msg::FileHeader header{"clip-1", 1, 0, total, std::nullopt};
    state.ResumeTiming();

    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    // The values come in as parameters because a coroutine's frame keeps those, not a lambda's
    // captures. The references stay valid since block_on waits for the end.
    auto r = rt.block_on([](Shared& s, msg::FileHeader header, std::uint64_t total,
                            const Chunk& pattern) -> qa::asio::awaitable<bool> {
      auto guard = co_await lock_transfer(s.transfers, "clip-1");
      auto t = begin_part(s, header);
      if (!t) co_return false;
      auto part = PartInHand::make(std::move(*t), GuardHold::make(std::move(guard)));
      auto written = co_await feed_and_write(part, total, pattern);
      if (!written) co_return false;
      // Empties the shared part. The guard stays in `taken`, so the transfer's lock is held until
      // finalize is done.
      auto taken = part->take();
      if (!taken) co_return false;
      // Read before the transfer is moved away below; it serves as the file_done's hash, which
      // finalize checks the part against.
      const Hash32 hash = taken->first.hash_so_far();
      auto finish = [&s, t = std::move(taken->first), hash, total]() mutable {
        return finalize(s, std::move(t), std::nullopt, msg::FileDone{"clip-1", 1, hash, total});
      };
      auto out = co_await qa::run_blocking(std::move(finish));
      co_return out&& std::holds_alternative<FileOutcome::Stored>(out->value);
    }(s, header, total, pattern));
    const double ours = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    if (!r || !*r) return state.SkipWithError("the part was not stored");

    state.PauseTiming();
    const fs::path placed = largest_file(root);
    // This time includes starting the b3sum process.
    const auto b0 = Clock::now();
    const auto b3 = qor_testkit::run_command("b3sum --no-names '" + placed.string() + "'");
    const double b3sum = std::chrono::duration<double>(Clock::now() - b0).count();
    if (b3.status != 0) return state.SkipWithError("b3sum");
    // Decimal megabytes: 1,073,741,824 bytes in 2 s give about 537. Each iteration overwrites the
    // counters, so the last one's values are reported.
    state.counters["MB_per_s"] = static_cast<double>(total) / 1e6 / ours;
    state.counters["cpu_s"] = cpu;
    state.counters["b3sum_MB_per_s"] = static_cast<double>(total) / 1e6 / b3sum;
    state.counters["time_vs_b3sum"] = ours / b3sum;
    rt.shutdown(std::chrono::seconds(5));
    state.ResumeTiming();
  }
}

BENCHMARK(BM_PartFile)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
