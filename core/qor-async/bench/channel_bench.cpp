// Throughput of the broadcast and the bounded queue with one writer and
// eight readers on the multi-threaded runtime.

#include <atomic>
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

// Relaxed increments are enough: the totals are read only after the rounds are over. They add up
// over all iterations of a benchmark.
struct Counts {
  std::atomic<std::int64_t> received{0};
  std::atomic<std::int64_t> missed{0};
};

// Falling behind does not end a reader: the error tells how many items were overwritten, and the
// next `recv` goes on from there. Any other error, such as the closed channel, ends it.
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
  // `subscribe` runs here, before the reader's task starts, so each reader is entitled to every
  // item from 0 on. The channel's first receiver is not read and is dropped below.
  for (int i = 0; i < kReaders; ++i) readers.spawn(broadcast_reader(tx.subscribe(), c));
  { auto unused = std::move(rx); }
  for (std::int64_t i = 0; i < kItems; ++i) {
    // `send` does not wait for readers, so on one worker they would not run at all during the loop
    // without this pause.
    tx.send(i);
    // Let readers run now and then, as a real writer between events would.
    if (i % 64 == 63) co_await qa::asio::post(ex, qa::asio::use_awaitable);
  }
  { auto done = std::move(tx); }
  // The sender had to be dropped first: that closes the channel, and without it the readers would
  // wait for more items and this loop would not end.
  while (co_await readers.join_next()) {
  }
}

void BM_Broadcast_1Writer8Readers(benchmark::State& state) {
  qa::Runtime rt({.workers = static_cast<std::size_t>(state.range(1))});
  Counts c;
  for (auto _ : state) {
    (void)rt.block_on(broadcast_round(static_cast<std::size_t>(state.range(0)), c));
  }
  // Counts items sent, not deliveries, which can be up to eight times as many and have their own
  // counter below.
  state.SetItemsProcessed(state.iterations() * kItems);
  state.counters["delivered_per_s"] =
      benchmark::Counter(static_cast<double>(c.received.load()), benchmark::Counter::kIsRate);
  // The added 1 keeps the division defined when nothing was counted.
  state.counters["missed_share"] = static_cast<double>(c.missed.load()) /
                                   static_cast<double>(c.missed.load() + c.received.load() + 1);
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
    // Item i goes to reader i % 8, so each reader gets 100'000 / 8 = 12'500 items.
    auto& tx = txs[static_cast<std::size_t>(i % kReaders)];
    // Suspends only when the queue is full, so a slow reader holds the writer back and no item is
    // lost.
    if (!tx.try_send(i)) (void)co_await tx.send(i);
  }
  // Drops all senders, which ends each reader's loop once its queue is empty; the join below
  // relies on it.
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
