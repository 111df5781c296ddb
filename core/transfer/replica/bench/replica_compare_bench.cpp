// A pull's comparison between two libraries of 200,000 photos each that
// differ in 10 months: the puller lacks every tenth photo of those months.
// The sender answers over real QUIC on 127.0.0.1 with the serving side's
// own inventories and item pages. Reported: the time of `compare`, the
// messages each way, the items listed (only those months' photos), beside
// the sqlite3 tool finding the same months and listing the same photos
// from both item lists (best of five, processor time), as a ratio.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_family.hpp"
#include "bench_library.hpp"
#include "pull_fixture.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/index/sqlite.hpp"
#include "qor/library/qordir/family_json.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "sqlite3_timing.hpp"

namespace {

namespace rx = qor_library::replica;
using qor_library::core::Library;
using replica_test::Map;
using replica_test::fs::path;
using replica_test::rm::kind::inventory_request;
using replica_test::rm::kind::list_request;

constexpr std::size_t kMonthsApart = 10;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "replica_compare_bench: %s failed\n", what);
    std::exit(1);
  }
}

// The sender's library, filled as the index benchmarks fill theirs; its
// item list, and the puller's: the same, less every tenth photo of ten
// months spread over the years.
struct Libraries {
  qor_testkit::TempDir dir{"qor-replica-compare-bench"};
  std::vector<qor_transfer::replica::ReplicaItem> theirs, own;
  std::set<rx::BucketKey> changed;
  // The sender's photos of those months.
  std::set<qor_record::ids::Hash32> in_changed;

  Libraries() {
    Library library = qor_library::core::bench::open_bench_library(dir.path() / "Photos");
    auto filled = library.with_index([](qor_library::index::Index& ix) {
      return ix.conn().exec(qor_library::index::bench::library_fill_sql());
    });
    must(filled.has_value(), "fill");
    auto items = library.replica_items();
    must(items.has_value() &&
             items->size() == static_cast<std::size_t>(qor_library::index::bench::kPhotos),
         "items");
    theirs = std::move(*items);

    const auto months = rx::buckets(theirs, rx::Level::month);
    must(months.size() >= kMonthsApart, "months");
    const std::size_t step = months.size() / kMonthsApart;
    for (std::size_t i = 0; i < kMonthsApart; ++i) changed.insert(months[i * step].key);
    std::map<rx::BucketKey, std::size_t> seen;
    for (const auto& it : theirs) {
      const auto key = it.bucket_key();
      if (changed.contains(key)) in_changed.insert(it.hash);
      if (changed.contains(key) && seen[key]++ % 10 == 0) continue;
      own.push_back(it);
    }
  }
};

Libraries& libraries() {
  static Libraries l;
  return l;
}

// The sqlite3 tool's take on the same job: both item lists as (month,
// hash) rows, the months whose photos differ, and the sender's photos of
// those months.
double sqlite3_reference(const Libraries& l) {
  const path db = l.dir.path() / "lists.sqlite";
  auto conn = qor_library::index::Connection::open(
      db, qor_library::index::open_flags::kReadWrite | qor_library::index::open_flags::kCreate);
  must(conn.has_value(), "lists.sqlite");
  std::string sql =
      "BEGIN; CREATE TABLE theirs(m TEXT, hash BLOB, rel_path TEXT, size INTEGER);"
      "CREATE TABLE own(m TEXT, hash BLOB);";
  auto blob = [](const qor_record::ids::Hash32& h) {
    std::string out = "x'";
    for (auto b : h.bytes) out += fmt::format("{:02x}", b);
    return out + "'";
  };
  auto month = [](const qor_transfer::replica::ReplicaItem& it) {
    const auto key = it.bucket_key();
    std::string owner;
    for (auto b : key.owner) owner += fmt::format("{:02x}", b);
    return fmt::format("'{}-{}-{}'", owner, key.year, key.month);
  };
  for (const auto& it : l.theirs) {
    sql += fmt::format("INSERT INTO theirs VALUES({},{},'{}',{});", month(it), blob(it.hash),
                       it.rel_path, it.size);
  }
  for (const auto& it : l.own) {
    sql += fmt::format("INSERT INTO own VALUES({},{});", month(it), blob(it.hash));
  }
  sql += "COMMIT;";
  must(conn->exec(sql).has_value(), "lists");
  must(conn->close().has_value(), "closing lists.sqlite");
  return qor_library::index::bench::sqlite3_best_ms(
      db, l.dir.path(),
      {"SELECT hash, rel_path, size FROM theirs WHERE m IN (SELECT DISTINCT m FROM ("
       "SELECT * FROM (SELECT m, hash FROM theirs EXCEPT SELECT m, hash FROM own) UNION ALL "
       "SELECT * FROM (SELECT m, hash FROM own EXCEPT SELECT m, hash FROM theirs)))"});
}

void BM_Compare200kTenMonthsApart(benchmark::State& state) {
  auto& l = libraries();
  std::vector<double> times;
  std::size_t asked = 0, answered = 0, inventories = 0, lists = 0, listed = 0;
  std::size_t listed_in_changed = 0;
  for (auto _ : state) {
    auto clock = qor_clock::ManualClock::shared();
    replica_test::SessionPair pair{clock};
    pair.connect(replica_test::kMirrorCode);
    replica_test::ScriptedSender sender{pair};
    std::size_t replies = 0;
    sender.start([&](const Map& m) {
      std::vector<Map> out;
      const auto type = replica_test::type_of(m);
      if (type == inventory_request) {
        auto req = replica_test::rm::InventoryRequest::from_map(m);
        for (const auto& inv : qor_transfer::replica::serving::inventories(l.theirs, *req, 777))
          out.push_back(inv.to_map());
      } else if (type == list_request) {
        auto req = replica_test::rm::ListRequest::from_map(m);
        out.push_back(qor_transfer::replica::serving::list_page(l.theirs, *req).to_map());
      }
      replies += out.size();
      return out;
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto got = pair.run(qor_transfer::replica::compare(*pair.puller, l.own, {}),
                        std::chrono::seconds(120));
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    must(got.has_value(), "compare");
    asked = sender.got.size();
    answered = replies;
    inventories = lists = 0;
    for (const auto& m : sender.got) {
      (replica_test::type_of(m) == inventory_request ? inventories : lists) += 1;
    }
    listed = got->items.size();
    listed_in_changed = static_cast<std::size_t>(
        std::count_if(got->items.begin(), got->items.end(),
                      [&](const auto& it) { return l.in_changed.contains(it.hash); }));
    sender.stop();
  }
  std::sort(times.begin(), times.end());
  const double ours = times[times.size() / 2];
  const double sqlite3 = sqlite3_reference(l);
  state.counters["ms"] = ours;
  state.counters["messages_asked"] = static_cast<double>(asked);
  state.counters["inventory_requests"] = static_cast<double>(inventories);
  state.counters["list_requests"] = static_cast<double>(lists);
  state.counters["messages_answered"] = static_cast<double>(answered);
  state.counters["items_listed"] = static_cast<double>(listed);
  state.counters["listed_outside_the_months"] = static_cast<double>(listed - listed_in_changed);
  state.counters["photos_of_the_months"] = static_cast<double>(l.in_changed.size());
  state.counters["sqlite3_ms"] = sqlite3;
  state.counters["ratio_to_sqlite3"] = sqlite3 > 0 ? ours / sqlite3 : 0;
}

BENCHMARK(BM_Compare200kTenMonthsApart)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
