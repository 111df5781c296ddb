// Frame writing and reading through the in-memory stream, for a small
// message and a frame at the limit. Each figure is set beside the CBOR
// decoder alone on the same body, as the ratio frame time / decode time:
// what the frame layer adds to the decoding it cannot avoid.

#include <benchmark/benchmark.h>

#include <chrono>

#include "qor/async/allocator.hpp"
#include "qor/cbor/decode.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/net/frame/memory_stream.hpp"

namespace {

using namespace qor_net::frame;
using qor_cbor::Bytes;
using qor_cbor::Map;

// A map whose body is `size` bytes: a few fields and one byte string.
Map map_of_size(std::size_t size) {
  Map m = Map{}.with(0, 16).with(1, 7).with(2, "kitchen");
  const std::size_t fixed = qor_cbor::Value(m.with(3, Bytes{})).encode().size();
  std::size_t n = size - fixed;
  // The byte string's head grows with its length.
  if (n >= 24) n -= 1;
  if (n >= 256) n -= 1;
  if (n >= 65536) n -= 2;
  return m.with(3, Bytes(n, 0x5a));
}

// Seconds per qor_cbor::decode of the body, measured in this run.
double decode_seconds(const Bytes& body) {
  const int rounds = body.size() > 4096 ? 200 : 200000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto v = qor_cbor::decode(body);
    benchmark::DoNotOptimize(v);
  }
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return d.count() / rounds;
}

void set_ratio(benchmark::State& state, double seconds_per_op, const Bytes& body) {
  state.counters["vs_cbor_decode"] = seconds_per_op / decode_seconds(body);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_encode_frame(benchmark::State& state) {
  const Map map = map_of_size(static_cast<std::size_t>(state.range(0)));
  const Bytes frame = *encode_frame(map);
  const Bytes body(frame.begin() + 4, frame.end());
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto out = encode_frame(map);
    benchmark::DoNotOptimize(out);
  }
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  set_ratio(state, d.count() / static_cast<double>(state.iterations()), body);
}

void BM_read_frame(benchmark::State& state) {
  const Map map = map_of_size(static_cast<std::size_t>(state.range(0)));
  const Bytes frame = *encode_frame(map);
  const Bytes body(frame.begin() + 4, frame.end());
  double seconds = 0;
  // One loop for the whole run, so that the loop's set-up is not measured.
  run_here([&]() -> Task<int> {
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
      MemoryReader r(frame);
      auto got = co_await read_frame(r, max_frame);
      benchmark::DoNotOptimize(got);
    }
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    seconds = d.count();
    co_return 0;
  }());
  set_ratio(state, seconds / static_cast<double>(state.iterations()), body);
}

void BM_cbor_decode(benchmark::State& state) {
  const Map map = map_of_size(static_cast<std::size_t>(state.range(0)));
  const Bytes body = qor_cbor::Value(map).encode();
  for (auto _ : state) {
    auto v = qor_cbor::decode(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The allocator as the engine sets it at its start, so that the figures
// are the engine's.
const bool kAllocatorSet = qor_async::keep_freed_memory_for_reuse();

BENCHMARK(BM_encode_frame)->Arg(100)->Arg(1048576);
BENCHMARK(BM_read_frame)->Arg(100)->Arg(1048576);
BENCHMARK(BM_cbor_decode)->Arg(100)->Arg(1048576);

}  // namespace
