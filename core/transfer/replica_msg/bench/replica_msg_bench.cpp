// Full list_pages (2,000 items each) written and read, from one page up to
// the 2,000,000 items one listing may hold, beside python3-cbor2's `loads`
// of the same page bytes in the same run, as items per second and a ratio
// (ours over cbor2's: above 1 means faster).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qor/cbor/decode.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/transfer/replica_msg/replica_msg.hpp"

namespace {

using namespace qor_transfer::replica_msg;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPage = 2000;

std::vector<ReplicaItem> page_items() {
  std::vector<ReplicaItem> items(kPage);
  for (std::size_t i = 0; i < kPage; ++i) {
    ReplicaItem& it = items[i];
    it.hash.bytes.fill(static_cast<std::uint8_t>(i));
    it.hash.bytes[0] = static_cast<std::uint8_t>(i >> 8);
    it.size = 3000000 + i;
    it.rel_path = "Anna/2024/2024-07-14 Trip/IMG_" + std::to_string(10000 + i) + ".HEIC";
    it.person = qor_record::ids::PersonId{};
    it.person->bytes.fill(7);
    it.capture_ms = 1700000000000 + static_cast<std::int64_t>(i) * 1000;
    it.capture_offset_min = 120;
    it.media = 1;
    it.coords = std::pair<std::int64_t, std::int64_t>(598000000 + i, 107000000);
    it.previews = 3;
    it.width = 4032;
    it.height = 3024;
    it.mtime_ms = it.capture_ms + 5;
  }
  return items;
}

// Seconds per page of cbor2's loads over the page bytes, `pages` times,
// timed inside the interpreter (start-up left out).
double cbor2_seconds_per_page(const std::filesystem::path& file, std::int64_t pages) {
  const std::string script =
      "import cbor2,sys,time\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "n=int(sys.argv[2])\n"
      "t=time.perf_counter()\n"
      "for _ in range(n): cbor2.loads(d)\n"
      "print((time.perf_counter()-t)/n)\n";
  const auto py = file.parent_path() / "loads.py";
  std::ofstream(py) << script;
  const auto r = qor_testkit::run_command("/usr/bin/python3 '" + py.string() + "' '" +
                                          file.string() + "' " + std::to_string(pages));
  return r.status == 0 ? std::atof(r.out.c_str()) : 0.0;
}

void BM_list_pages(benchmark::State& state) {
  const std::int64_t pages = state.range(0) / static_cast<std::int64_t>(kPage);
  const ListPage page{page_items(), qor_cbor::Bytes(8, 1)};
  qor_cbor::Bytes bytes;
  double write_s = 0, read_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (std::int64_t p = 0; p < pages; ++p) {
      bytes = qor_cbor::Value(page.to_map()).encode();
      benchmark::DoNotOptimize(bytes.data());
    }
    auto t1 = Clock::now();
    for (std::int64_t p = 0; p < pages; ++p) {
      auto v = qor_cbor::decode(bytes);
      auto got = ListPage::from_map(*v->as_map());
      if (!got || got->items.size() != kPage) state.SkipWithError("page did not read back");
      benchmark::DoNotOptimize(got);
    }
    auto t2 = Clock::now();
    write_s += std::chrono::duration<double>(t1 - t0).count();
    read_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double items = static_cast<double>(state.iterations()) * static_cast<double>(pages * kPage);
  qor_testkit::TempDir dir("qor-replica-bench");
  const auto file = dir.path() / "page.cbor";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  // cbor2 is far slower: a tenth of the pages (at least one) gives its rate.
  const double cbor2 = cbor2_seconds_per_page(file, std::max<std::int64_t>(1, pages / 10));
  state.counters["page_bytes"] = static_cast<double>(bytes.size());
  state.counters["write_items_per_s"] = items / write_s;
  state.counters["read_items_per_s"] = items / read_s;
  if (cbor2 > 0) {
    const double cbor2_items_per_s = static_cast<double>(kPage) / cbor2;
    state.counters["cbor2_loads_items_per_s"] = cbor2_items_per_s;
    state.counters["read_vs_cbor2_loads"] = (items / read_s) / cbor2_items_per_s;
  }
}

BENCHMARK(BM_list_pages)
    ->Arg(2000)
    ->Arg(200000)
    ->Arg(2000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
