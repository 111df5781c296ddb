// Throughput of the broadcast and the bounded queue with one writer and
// eight readers on the multi-threaded runtime, and the heap allocations
// each item costs.

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "qor/async/async.hpp"

namespace qa = qor_async;
using qa::asio::awaitable;

namespace {
constexpr int kReaders = 8;
constexpr std::int64_t kItems = 100'000;
}  // namespace

// Every heap allocation of the program, from any thread and any source
// (operator new, Asio's own recycling allocator, the C library), is counted
// while `g_counting` is set. The allocator underneath is glibc's own. Under
// a sanitizer, which brings an allocator of its own, nothing is counted.
// Asio's recycling allocator (coroutine frames, queued handlers) takes its
// blocks with aligned_alloc and keeps two of each kind per thread: the
// aligned count shows how many of the allocations are blocks it could not
// reuse.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QOR_BENCH_COUNT_ALLOCS 0
#else
#define QOR_BENCH_COUNT_ALLOCS 1
#endif

namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocs{0};
std::atomic<std::uint64_t> g_aligned_allocs{0};
[[maybe_unused]] inline void note_alloc() {
  if (g_counting.load(std::memory_order_relaxed)) g_allocs.fetch_add(1, std::memory_order_relaxed);
}
[[maybe_unused]] inline void note_aligned_alloc() {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_aligned_allocs.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if QOR_BENCH_COUNT_ALLOCS
extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t k, std::size_t n);
void* __libc_realloc(void* p, std::size_t n);
void* __libc_memalign(std::size_t align, std::size_t n);
void __libc_free(void* p);

void* malloc(std::size_t n) noexcept {
  note_alloc();
  return __libc_malloc(n);
}
void free(void* p) noexcept { __libc_free(p); }
void* calloc(std::size_t k, std::size_t n) noexcept {
  note_alloc();
  return __libc_calloc(k, n);
}
void* realloc(void* p, std::size_t n) noexcept {
  note_alloc();
  return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
  note_aligned_alloc();
  return __libc_memalign(align, n);
}
void* memalign(std::size_t align, std::size_t n) noexcept {
  note_aligned_alloc();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) noexcept {
  note_aligned_alloc();
  void* p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif

namespace {

// Runs one more round with every allocation counted and reports them per
// item sent (setting up the round's tasks adds well under 0.001).
template <class Round>
void count_allocations(benchmark::State& state, qa::Runtime& rt, Round round) {
  if (!QOR_BENCH_COUNT_ALLOCS) return;
  g_allocs.store(0);
  g_aligned_allocs.store(0);
  g_counting.store(true);
  (void)rt.block_on(round());
  g_counting.store(false);
  state.counters["allocs_per_item"] =
      static_cast<double>(g_allocs.load()) / static_cast<double>(kItems);
  state.counters["aligned_allocs_per_item"] =
      static_cast<double>(g_aligned_allocs.load()) / static_cast<double>(kItems);
}

struct Counts {
  std::atomic<std::int64_t> received{0};
  std::atomic<std::int64_t> missed{0};
};

awaitable<void> broadcast_reader(qa::broadcast::Receiver<std::int64_t> rx, Counts& c) {
  for (;;) {
    auto v = co_await rx.recv();
    if (v) {
      c.received.fetch_add(1, std::memory_order_relaxed);
    } else if (v.error().kind() == qa::Error::Kind::lagged) {
      c.missed.fetch_add(static_cast<std::int64_t>(v.error().missed()), std::memory_order_relaxed);
    } else {
      co_return;
    }
  }
}

awaitable<void> broadcast_round(std::size_t capacity, Counts& c) {
  auto ex = co_await qa::asio::this_coro::executor;
  auto [tx, rx] = qa::broadcast::channel<std::int64_t>(capacity);
  qa::TaskSet<void> readers(ex);
  for (int i = 0; i < kReaders; ++i) readers.spawn(broadcast_reader(tx.subscribe(), c));
  { auto unused = std::move(rx); }
  for (std::int64_t i = 0; i < kItems; ++i) {
    tx.send(i);
    // Let readers run now and then, as a real writer between events would.
    if (i % 64 == 63) co_await qa::asio::post(ex, qa::asio::use_awaitable);
  }
  { auto done = std::move(tx); }
  while (co_await readers.join_next()) {
  }
}

void BM_Broadcast_1Writer8Readers(benchmark::State& state) {
  qa::Runtime rt({.workers = static_cast<std::size_t>(state.range(1))});
  Counts c;
  for (auto _ : state) {
    (void)rt.block_on(broadcast_round(static_cast<std::size_t>(state.range(0)), c));
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  state.counters["delivered_per_s"] =
      benchmark::Counter(static_cast<double>(c.received.load()), benchmark::Counter::kIsRate);
  state.counters["missed_share"] = static_cast<double>(c.missed.load()) /
                                   static_cast<double>(c.missed.load() + c.received.load() + 1);
  Counts uncounted;
  count_allocations(state, rt, [&] {
    return broadcast_round(static_cast<std::size_t>(state.range(0)), uncounted);
  });
}
BENCHMARK(BM_Broadcast_1Writer8Readers)
    ->Args({256, 8})
    ->Args({4096, 8})
    ->Args({256, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

awaitable<void> queue_reader(qa::mpsc::Receiver<std::int64_t> rx, Counts& c) {
  while (auto v = co_await rx.recv()) c.received.fetch_add(1, std::memory_order_relaxed);
}

// One writer hands items round-robin to eight bounded queues, one per reader.
awaitable<void> queue_round(std::size_t capacity, Counts& c) {
  auto ex = co_await qa::asio::this_coro::executor;
  std::vector<qa::mpsc::Sender<std::int64_t>> txs;
  qa::TaskSet<void> readers(ex);
  for (int i = 0; i < kReaders; ++i) {
    auto [tx, rx] = qa::mpsc::channel<std::int64_t>(capacity);
    txs.push_back(std::move(tx));
    readers.spawn(queue_reader(std::move(rx), c));
  }
  for (std::int64_t i = 0; i < kItems; ++i) {
    auto& tx = txs[static_cast<std::size_t>(i % kReaders)];
    if (!tx.try_send(i)) (void)co_await tx.send(i);
  }
  txs.clear();
  while (co_await readers.join_next()) {
  }
}

void BM_Queue_1Writer8Readers(benchmark::State& state) {
  qa::Runtime rt({.workers = static_cast<std::size_t>(state.range(1))});
  Counts c;
  for (auto _ : state) {
    (void)rt.block_on(queue_round(static_cast<std::size_t>(state.range(0)), c));
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  count_allocations(state, rt,
                    [&] { return queue_round(static_cast<std::size_t>(state.range(0)), c); });
}
BENCHMARK(BM_Queue_1Writer8Readers)
    ->Args({64, 8})
    ->Args({64, 1})
    ->Args({1024, 8})
    ->Args({1024, 2})
    ->Args({1024, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
