// A Viewer's first catalogue: 100,000 items of the Photo home stored into a
// fresh index by `Library::store_catalogue`, with a second thread taking
// the writer every few ms (its longest wait shows how well the batches give
// way), beside the sqlite3 tool importing the same rows into a copy of the
// same fresh index in one transaction. Rounds alternate between the two;
// the medians and their ratio are reported.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_family.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/core/viewer.hpp"
#include "qor/library/index/index.hpp"
#include "qor/library/qordir/family_json.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/library/replica/item.hpp"
#include "qor/media/metadata/local_time.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qor_library::core::Library;
using qor_library::replica::ReplicaItem;

constexpr std::size_t kItems = 100'000;

// Ends the whole program, so no figures are reported from a round that failed.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "catalogue_bench: %s failed\n", what);
    std::exit(1);
  }
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes a copy because it sorts. It needs at least one value; of an even count it gives the upper
// of the two middle ones.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<ReplicaItem> make_items() {
  std::vector<ReplicaItem> items(kItems);
  for (std::size_t i = 0; i < kItems; ++i) {
    auto& it = items[i];
    // The index goes into the first eight bytes, lowest first, which keeps the hashes distinct:
    // item 258 starts with 02 01 and then zeros.
    for (std::size_t b = 0; b < 8; ++b) it.hash.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
    it.hash.bytes[31] = 0x5a;
    it.size = 2'000'000 + i;
    // Item 13 becomes "Anna/2018/02/IMG_000013.jpg": 2015 + 3 for the year and 1 + 1 for the
    // month. These folders follow the index and not the capture time below.
    it.rel_path = fmt::format("Anna/{}/{:02}/IMG_{:06}.jpg", 2015 + i % 10, 1 + i % 12, i);
    it.person.emplace();
    it.person->bytes.fill(2);
    it.source_device.emplace();
    it.source_device->bytes.fill(9);
    // Items lie 3,000,000 ms, or 50 minutes, apart, so no two share a capture time and the whole
    // set spans about nine and a half years.
    it.capture_ms = 1'420'000'000'000 + static_cast<std::int64_t>(i) * 3'000'000;
    it.capture_offset_min = 60;
    it.media = 1;
    it.coords.emplace(515'000'000 + static_cast<std::int64_t>(i), -1'000'000);
    it.previews = 3;
    it.width = 4032;
    it.height = 3024;
    it.mtime_ms = 1'690'000'000'000 + static_cast<std::int64_t>(i);
  }
  return items;
}

// Two digits for each byte, as SQLite's X'..' blob literals need an even number of them.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02X}", b);
  return out;
}

// The same rows as the library writes, as one transaction of INSERTs.
void write_script(const fs::path& path, const std::vector<ReplicaItem>& items, std::int64_t now) {
  std::ofstream out(path);
  // The table is created before BEGIN; the inserts then share one transaction, since SQLite would
  // otherwise commit after each statement.
  out << qor_library::index::schema::kCreateViewerCatalogue << ";\nBEGIN;\n";
  for (const auto& it : items) {
    // Adds the items' offset of 60 minutes, 3,600,000 ms, so that the text column holds local
    // time. The offset is written out here and again as the 60 in the row, so both must change
    // along with `make_items`.
    const auto local = qor_media::metadata::LocalTime::from_naive_ms(it.capture_ms + 3'600'000);
    const std::string name = it.rel_path.substr(it.rel_path.rfind('/') + 1);
    // The values follow the order of `kPhotoColumns`, with the NULL for source_camera at the end,
    // so a change to that list needs the same change here. Names go in unescaped, which works
    // because `make_items` puts no single quote in them.
    out << fmt::format(
        "INSERT OR REPLACE INTO photos ({}, source_camera) VALUES "
        "(X'{}',{},X'{}',X'{}',2,1,NULL,'{}',"
        "{},'{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}',60,5,{},{},4032,3024,NULL,{},2,0,NULL);\n",
        qor_library::index::kPhotoColumns, hex(it.hash.bytes), it.size, hex(it.person->bytes),
        hex(it.source_device->bytes), name, it.capture_ms, local.year(), local.month(), local.day(),
        local.hour(), local.minute(), local.second(), local.ms(), it.coords->first,
        it.coords->second, now);
    out << fmt::format(
        "INSERT OR REPLACE INTO viewer_catalogue (hash, rel_path, modified, previews, seen_ms) "
        "VALUES (X'{}','{}',{},{},{});\n",
        hex(it.hash.bytes), it.rel_path, it.mtime_ms, it.previews, now);
  }
  out << "COMMIT;\n";
}

// A fresh Viewer library in its own temporary folder.
struct Fresh {
  // The order of these members matters: each one below is initialised from the one above, and the
  // folder is removed last, after `paths` and `folder` are gone.
  qor_testkit::TempDir dir{"qor-catalogue-bench"};
  fs::path folder = dir.path() / "Photos";
  qor_library::qordir::QorPaths paths{folder};

  Library open() { return qor_library::core::bench::open_bench_library(folder, "viewer", "copy"); }
};

struct Ours {
  double ms = 0;
  double longest_wait_ms = 0;
};

// Times one store into a new library while a second thread keeps asking for the writer. Returns
// the store's time and that thread's longest wait, both in ms.
Ours run_ours(const std::vector<ReplicaItem>& items) {
  Fresh fresh;
  auto library = fresh.open();
  std::atomic<bool> done{false};
  double longest = 0;
  std::thread other([&] {
    while (!done.load()) {
      const auto t0 = Clock::now();
      (void)library.with_index([](qor_library::index::Index& ix) { return ix.meta("created_ms"); });
      // The time measured holds the small read as well as the wait for the writer. `longest` needs
      // no lock, since this thread alone touches it until the join.
      longest = std::max(longest, ms_since(t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto t0 = Clock::now();
  auto report = library.store_catalogue(items);
  const double ms = ms_since(t0);
  done = true;
  // Joined before the check below, so `longest` is final when read and the thread no longer uses
  // the library when it closes.
  other.join();
  // The index was empty, so each item must count as added; fewer would mean that the time covers
  // less work.
  must(report.has_value() && report->added == items.size(), "store_catalogue");
  return {ms, longest};
}

double run_sqlite3(const std::vector<ReplicaItem>& items) {
  // Opening a library once creates the index file with its tables. The block closes it again
  // before the file is copied, so both sides start from the same empty index.
  Fresh fresh;
  { auto library = fresh.open(); }
  const fs::path db = fresh.dir.path() / "reference.sqlite";
  fs::copy_file(fresh.paths.index, db);
  const fs::path script = fresh.dir.path() / "import.sql";
  // Writing the script comes before the clock starts. The time taken below still includes starting
  // the shell and the tool and parsing the SQL text.
  write_script(script, items, 1'800'000'000'000);
  const std::string command = "sqlite3 '" + db.string() + "' < '" + script.string() + "'";
  const auto t0 = Clock::now();
  must(std::system(command.c_str()) == 0, "sqlite3");
  return ms_since(t0);
}

void BM_StoreCatalogue(benchmark::State& state) {
  const auto items = make_items();
  std::vector<double> ours, reference, waits;
  for (auto _ : state) {
    // Each side gets its own fresh folder in each round, so neither finds rows left by an earlier
    // one.
    const auto mine = run_ours(items);
    ours.push_back(mine.ms);
    waits.push_back(mine.longest_wait_ms);
    reference.push_back(run_sqlite3(items));
  }
  const double ours_ms = median(ours), sqlite_ms = median(reference);
  state.counters["items_per_s"] = static_cast<double>(kItems) / (ours_ms / 1000.0);
  state.counters["store_ms"] = ours_ms;
  state.counters["sqlite3_ms"] = sqlite_ms;
  // A ratio of times, so below 1 the library is faster: 1,500 ms against 2,000 ms gives 0.75.
  state.counters["ratio_to_sqlite3"] = ours_ms / sqlite_ms;
  state.counters["longest_writer_wait_ms"] = median(waits);
}

// The fixed count gives each median three values, so it is the middle one. Real time is used
// because sqlite3 works in another process.
BENCHMARK(BM_StoreCatalogue)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
