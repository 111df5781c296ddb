// The open library on 200,000 photos (250,000 files, both previews of every
// photo recorded): opening it, pages of the photo list through
// `Library::photos` (first and deep pages of 100 and 500 photos, both
// preview files of each photo on disk), the share of a page spent checking
// preview files, and page latencies with 16 readers while a writer commits
// batches of 500 photos. The sqlite3 tool runs the same statements on the
// same file in the same program (".timer on", best of five passes of its
// processor time) as the reference.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_family.hpp"
#include "bench_library.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/core/pages.hpp"
#include "qor/media/previews/names.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qor_library::core::Library;
using qor_library::core::PhotoQuery;
using qor_library::index::Index;
using qor_library::index::PhotoCursor;
using qor_library::index::PhotoRow;
using qor_record::ids::Hash32;
template <class T>
using Result = qor_library::core::Result<T>;

constexpr std::uint64_t kDeep = 100'000;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "library_bench: %s failed\n", what);
    std::exit(1);
  }
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

qor_library::core::LibraryConfig config_of(const fs::path& folder) {
  qor_library::core::LibraryConfig c;
  c.photo_folder = folder;
  c.engine_version = "bench";
  c.host = "bench";
  c.device.bytes.fill(1);
  c.known = true;
  return c;
}

// The photo folder, made and filled once; the library stays open between
// benchmarks (the open benchmark closes and reopens it).
struct Bench {
  qor_testkit::TempDir dir{"qor-library-bench"};
  fs::path folder = dir.path() / "Photos";
  std::optional<Library> lib;
  std::optional<PhotoCursor> deep;

  Bench() {
    qor_library::qordir::QorPaths paths(folder);
    fs::create_directories(paths.root);
    const auto f = qor_library::core::bench::bench_family(config_of(folder).device);
    must(qor_files::SafeFs::make(qor_clock::SystemClock::shared())
             .write_json(paths.family_json, f)
             .has_value(),
         "family.json");
    open();
    must(lib->with_index([](Index& ix) {
              auto filled = ix.conn().exec(qor_library::index::bench::library_fill_sql());
              return filled ? ix.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)") : filled;
            })
             .has_value(),
         "fill");
    // The preview files of the photos on the pages read.
    auto head = lib->photo_hashes({}, kDeep + 500);
    must(head.has_value() && head->hashes.size() == kDeep + 500, "hashes");
    auto last = lib->with_reader([&](Index& ix) { return ix.photo(head->hashes[kDeep - 1]); });
    must(last.has_value() && last->has_value(), "deep cursor");
    deep = PhotoCursor::after(**last);
    const std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(2000, 'x') + "\xFF\xD9";
    const auto write_previews = [&](std::size_t from, std::size_t to) {
      for (std::size_t k = from; k < to; ++k) {
        for (std::uint32_t px :
             {qor_media::previews::kSmallSize, qor_media::previews::kLargeSize}) {
          const auto path = qor_media::previews::preview_path(paths.previews, head->hashes[k], px);
          fs::create_directories(path.parent_path());
          std::ofstream(path, std::ios::binary) << jpeg;
        }
      }
    };
    write_previews(0, 500);
    write_previews(kDeep, kDeep + 500);
  }

  void open() {
    auto r = Library::open_with(config_of(folder), {}, false);
    must(r.has_value(), "open");
    lib.emplace(std::move(r->library));
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

// The sqlite3 tool's best pass, in ms of processor time, over the
// statements on the library's index.
double sqlite3_best_ms(const std::vector<std::string>& statements) {
  auto& b = bench();
  constexpr int kPasses = 5;
  const fs::path script = b.dir.path() / "bench.sql";
  {
    std::ofstream out(script);
    out << ".output /dev/null\n.timer on\n";
    for (int pass = 0; pass < kPasses; ++pass) {
      for (const auto& s : statements) out << s << ";\n";
    }
  }
  const auto run = qor_testkit::run_command(fmt::format(
      "sqlite3 -readonly '{}' '.read {}'", b.lib->index_path().string(), script.string()));
  must(run.status == 0, "sqlite3");
  const std::regex line(R"(Run Time: real ([0-9.]+) user ([0-9.]+) sys ([0-9.]+))");
  std::vector<double> per_statement;
  for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), line);
       it != std::sregex_iterator(); ++it) {
    per_statement.push_back((std::stod((*it)[2]) + std::stod((*it)[3])) * 1000.0);
  }
  must(per_statement.size() == statements.size() * kPasses, "sqlite3 timings");
  double best = 1e300;
  for (int pass = 0; pass < kPasses; ++pass) {
    double sum = 0;
    for (std::size_t s = 0; s < statements.size(); ++s)
      sum += per_statement[pass * statements.size() + s];
    best = std::min(best, sum);
  }
  return best;
}

// The totals and rows statements of a page with no filter, as the index
// runs them, with the cursor's values written in.
std::vector<std::string> page_statements(const std::optional<PhotoCursor>& cursor,
                                         std::uint64_t size) {
  std::string where = "status = 1";
  if (cursor) {
    std::string hex;
    for (auto x : cursor->hash.bytes) hex += fmt::format("{:02X}", x);
    where += fmt::format(
        " AND (COALESCE(capture_ms, 0) < {0} OR (COALESCE(capture_ms, 0) = {0} AND hash < x'{1}'))",
        cursor->capture_ms, hex);
  }
  return {"SELECT COUNT(*), COALESCE(SUM(size), 0) FROM photos WHERE status = 1",
          fmt::format("SELECT {} FROM photos WHERE {} ORDER BY COALESCE(capture_ms, 0) DESC, hash "
                      "DESC LIMIT {}",
                      qor_library::index::kPhotoColumns, where, size)};
}

void report(benchmark::State& state, double ours_ms, double sqlite3_ms) {
  state.counters["ms"] = ours_ms;
  state.counters["sqlite3_ms"] = sqlite3_ms;
  state.counters["ratio_to_sqlite3"] = sqlite3_ms > 0 ? ours_ms / sqlite3_ms : 0;
}

PhotoQuery page_query(std::uint64_t size, bool deep) {
  PhotoQuery q;
  q.limit = size;
  if (deep) q.cursor = qor_library::core::cursor_text(*bench().deep);
  return q;
}

// Opening the library whose index was checked before; the reference is the
// sqlite3 tool opening the file and counting its photos.
void BM_Open(benchmark::State& state) {
  auto& b = bench();
  double total = 0;
  for (auto _ : state) {
    b.lib.reset();
    const auto t0 = std::chrono::steady_clock::now();
    b.open();
    total += ms_since(t0);
  }
  report(state, total / static_cast<double>(state.iterations()),
         sqlite3_best_ms({"SELECT COUNT(*) FROM photos"}));
}

// args: the page size, and whether the page starts 100,000 photos deep.
void BM_Page(benchmark::State& state) {
  auto& b = bench();
  const auto size = static_cast<std::uint64_t>(state.range(0));
  const bool deep = state.range(1) != 0;
  const PhotoQuery query = page_query(size, deep);
  double pages = 0, checks = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto page = b.lib->photos(query);
    pages += ms_since(t0);
    must(page.has_value() && page->items.size() == size, "page");
    for (const auto& item : page->items) must(item.previews.size() == 2, "previews on disk");
    // The preview checks of the same photos alone, on a read handle.
    state.PauseTiming();
    t0 = std::chrono::steady_clock::now();
    auto checked = b.lib->with_reader([&](Index& ix) -> Result<std::size_t> {
      std::size_t n = 0;
      for (const auto& item : page->items) {
        auto sizes = b.lib->previews_of(ix, item.row.hash);
        if (!sizes) return std::unexpected(sizes.error());
        n += sizes->size();
      }
      return n;
    });
    checks += ms_since(t0);
    must(checked.has_value() && *checked == 2 * size, "preview checks");
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  report(state, pages / n, sqlite3_best_ms(page_statements(deep ? b.deep : std::nullopt, size)));
  state.counters["preview_share"] = pages > 0 ? checks / pages : 0;
}

// 16 readers page through the first pages of 100 and the deep ones while a
// writer commits batches of 500 new photos; gives the page latencies.
void BM_ReadersBesideAWriter(benchmark::State& state) {
  auto& b = bench();
  constexpr int kReaders = 16;
  constexpr auto kRun = std::chrono::seconds(3);
  std::vector<double> latencies;
  std::uint64_t batches = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> per_reader(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        const PhotoQuery query = page_query(100, r % 2 == 1);
        while (!stop.load()) {
          const auto t0 = std::chrono::steady_clock::now();
          auto page = b.lib->photos(query);
          per_reader[static_cast<std::size_t>(r)].push_back(ms_since(t0));
          must(page.has_value(), "page beside the writer");
        }
      });
    }
    std::int64_t next = 1'900'000'000'000;
    const auto t_end = std::chrono::steady_clock::now() + kRun;
    while (std::chrono::steady_clock::now() < t_end) {
      auto w = b.lib->with_index([&](Index& ix) {
        return ix.with_tx([&](Index& tx) -> Result<void> {
          for (int k = 0; k < 500; ++k) {
            PhotoRow row;
            auto h = qor_library::index::random_u64();
            if (!h) return std::unexpected(h.error());
            for (int i = 0; i < 8; ++i)
              row.hash.bytes[static_cast<std::size_t>(i)] =
                  static_cast<std::uint8_t>(*h >> (8 * i));
            row.hash.bytes[8] = static_cast<std::uint8_t>(batches);
            row.hash.bytes[9] = static_cast<std::uint8_t>(k);
            row.size = 1'000'000;
            row.original_name = "IMG.JPG";
            row.capture_ms = next++;
            row.received_ms = next;
            row.status = 1;
            if (auto u = tx.upsert_photo(row); !u) return u;
          }
          return {};
        });
      });
      must(w.has_value(), "writer batch");
      ++batches;
    }
    stop = true;
    for (auto& t : readers) t.join();
    for (auto& l : per_reader) latencies.insert(latencies.end(), l.begin(), l.end());
  }
  std::sort(latencies.begin(), latencies.end());
  must(!latencies.empty(), "latencies");
  const auto at = [&](double q) {
    return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
  };
  const double sqlite3_ms = sqlite3_best_ms(page_statements(std::nullopt, 100));
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["pages"] = static_cast<double>(latencies.size());
  state.counters["batches"] = static_cast<double>(batches);
  state.counters["sqlite3_ms"] = sqlite3_ms;
  state.counters["p50_ratio_to_sqlite3"] = sqlite3_ms > 0 ? at(0.50) / sqlite3_ms : 0;
  // Pages a second of all readers together beside the tool's pages a
  // second on one core.
  const double ours_per_s =
      static_cast<double>(latencies.size()) / std::chrono::duration<double>(kRun).count();
  state.counters["pages_per_s"] = ours_per_s;
  state.counters["sqlite3_pages_per_s"] = sqlite3_ms > 0 ? 1000.0 / sqlite3_ms : 0;
  state.counters["throughput_ratio_to_sqlite3"] =
      sqlite3_ms > 0 ? ours_per_s * sqlite3_ms / 1000.0 : 0;
}

BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Page)
    ->ArgNames({"limit", "deep"})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({500, 0})
    ->Args({500, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadersBesideAWriter)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
