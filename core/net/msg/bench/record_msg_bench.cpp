// Reading a full Entries (1000 entries, near the 1 MiB frame limit) beside
// qor_cbor::decode of the same bytes, and the summary digest of 10,000
// lines beside b3sum of the same encoding, each as a ratio measured in
// the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "qor/cbor/decode.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/net/msg/record.hpp"
#include "qor/record/formats/crypto.hpp"

namespace {

using namespace qor_net::msg;
using qor_cbor::Bytes;
using Clock = std::chrono::steady_clock;

// Mean wall time of one call over `rounds` calls, used for the baselines that run outside the
// benchmark's own loop.
template <class F>
double seconds_per_call(int rounds, F&& f) {
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  std::chrono::duration<double> d = Clock::now() - start;
  return d.count() / rounds;
}

Bytes full_entries_body() {
  Entries e;
  e.log.bytes.fill(0x42);
  // 1000 entries of 1040 bytes make 1,040,000 bytes, and CBOR's 3-byte header on each adds 3,000.
  // That stays under the 1,048,576 of 1 MiB with room for the other fields. The fill byte wraps
  // after 255.
  for (int i = 0; i < 1000; ++i) e.entries.emplace_back(1040, static_cast<std::uint8_t>(i));
  return qor_cbor::Value(e.to_map()).encode();
}

void BM_decode_entries(benchmark::State& state) {
  const Bytes body = full_entries_body();
  auto start = Clock::now();
  for (auto _ : state) {
    auto map = qor_net::frame::decode_body(body);
    auto msg = RecordMsg::decode(*map);
    benchmark::DoNotOptimize(msg);
  }
  std::chrono::duration<double> d = Clock::now() - start;
  const double ours = d.count() / static_cast<double>(state.iterations());
  // The baseline parses the same bytes to a plain CBOR value, so the ratio shows what the frame
  // reader and the message decoder add.
  const double cbor = seconds_per_call(100, [&] {
    auto v = qor_cbor::decode(body);
    benchmark::DoNotOptimize(v);
  });
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["vs_cbor_decode"] = ours / cbor;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

std::vector<SummaryLog> lines(std::size_t n) {
  std::vector<SummaryLog> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Unsorted, so that the digest pays for its sort.
    const std::size_t k = (i * 7919) % n;
    out[i].log.bytes[0] = static_cast<std::uint8_t>(k >> 8);
    out[i].log.bytes[1] = static_cast<std::uint8_t>(k);
    out[i].count = k * 13;
    out[i].head.bytes.fill(static_cast<std::uint8_t>(k));
  }
  return out;
}

// Wall seconds of one `b3sum` run over the file, start-up included: the
// best of a few runs.
double b3sum_seconds(const std::filesystem::path& file) {
  double best = 1e9;
  for (int i = 0; i < 10; ++i) {
    auto start = Clock::now();
    const std::string cmd = "b3sum --no-names '" + file.string() + "' >/dev/null";
    // 0 stands for "no measurement", for instance when b3sum is not installed; the caller then
    // leaves its counter out.
    if (std::system(cmd.c_str()) != 0) return 0;
    std::chrono::duration<double> d = Clock::now() - start;
    best = std::min(best, d.count());
  }
  return best;
}

void BM_summary_digest(benchmark::State& state) {
  const auto logs = lines(static_cast<std::size_t>(state.range(0)));
  // Encoded once, outside the timed loop, as input for both hash baselines.
  const Bytes encoding = summary_logs_value(logs).encode();
  auto start = Clock::now();
  for (auto _ : state) {
    auto d = summary_digest(logs);
    benchmark::DoNotOptimize(d);
  }
  std::chrono::duration<double> d = Clock::now() - start;
  const double ours = d.count() / static_cast<double>(state.iterations());

  // Hashes the finished encoding in-process, so the ratio to it exposes the digest's work beyond
  // hashing, such as its sort.
  const double hash_only = seconds_per_call(200, [&] {
    auto h = qor_record::crypto::blake3_256(encoding);
    benchmark::DoNotOptimize(h);
  });
  const auto file = std::filesystem::temp_directory_path() / "qor-summary-bench.cbor";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before b3sum reads it.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(encoding.data()),
             static_cast<std::streamsize>(encoding.size()));
  const double b3sum = b3sum_seconds(file);
  std::filesystem::remove(file);
  state.counters["encoding_bytes"] = static_cast<double>(encoding.size());
  state.counters["vs_blake3_of_encoding"] = ours / hash_only;
  if (b3sum > 0) state.counters["vs_b3sum_run"] = ours / b3sum;
}

BENCHMARK(BM_decode_entries)->Unit(benchmark::kMillisecond);
// The argument arrives as state.range(0), the number of summary lines.
BENCHMARK(BM_summary_digest)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
