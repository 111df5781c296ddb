// Opening a 64 MiB sealed drop pushed in 64 KiB slices, as the receiver
// does. Reports the peak heap held by the decryptor's own allocations
// ("peak_heap_bytes"), which should stay near one sealed chunk, and the
// throughput of opening.

#include <benchmark/benchmark.h>
#include <blake3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "qor/crypto/device.hpp"
#include "qor/crypto/drop/header.hpp"
#include "qor/testkit/phone/drop_sealer.hpp"

namespace {

// Heap accounting for allocations made while `measuring` is set; each block
// remembers its size and whether it was counted.
std::atomic<bool> measuring{false};
// Bytes now held by counted blocks; `peak` is the highest value this has reached since the
// benchmark last reset it.
std::atomic<std::size_t> current{0};
std::atomic<std::size_t> peak{0};

// Puts two words in front of the caller's memory: the requested size and a flag for whether the
// block was counted. The pointer handed out lies just past them, so it must be released through
// `counted_free`. Gives null when `malloc` fails.
void* counted_alloc(std::size_t n) {
  auto* block = static_cast<std::size_t*>(std::malloc(n + 2 * sizeof(std::size_t)));
  if (block == nullptr) return nullptr;
  block[0] = n;
  block[1] = measuring.load(std::memory_order_relaxed) ? 1 : 0;
  if (block[1]) {
    const std::size_t now = current.fetch_add(n) + n;
    std::size_t seen = peak.load();
    // A failed exchange reloads `seen`, so the loop ends once this thread has stored its value or
    // another has stored one at least as high.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  return block + 2;
}

// Kept out of line: inlined into the replaced operator delete, g++ 12 pairs
// this free() with the allocator's operator new and warns of a mismatch.
[[gnu::noinline]] void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  auto* block = static_cast<std::size_t*>(p) - 2;
  // Goes by the block's own flag and not by `measuring`: a counted block may be freed after
  // measuring stops, and subtracting an uncounted one would wrap the total below zero.
  if (block[1]) current.fetch_sub(block[0]);
  std::free(block);
}

// Turns counting on for one scope. The flag is global and the destructor clears it outright, so
// scopes must not be nested: the end of an inner one would stop the outer one's counting.
struct Measure {
  Measure() { measuring = true; }
  ~Measure() { measuring = false; }
};

// Accepts all output and keeps just its length, so the sink adds no heap use to the measurement.
class DiscardSink : public qor_crypto::drop_seal::DropSink {
 public:
  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) override {
    written += bytes.size();
    return {};
  }
  std::expected<void, std::error_code> flush() override { return {}; }
  std::size_t written = 0;
};

using namespace qor_crypto;
constexpr std::size_t kDropSize = 64 * 1024 * 1024;
constexpr std::size_t kSlice = 64 * 1024;

// Chunk i of the photo, made again whenever it is needed so the whole
// plaintext is never held.
std::vector<std::uint8_t> chunk_plain(std::size_t i) {
  // The last chunk may be shorter. `i` must lie within the drop, or the unsigned subtraction
  // wraps.
  const std::size_t size = std::min(drop_seal::kChunkSize, kDropSize - i * drop_seal::kChunkSize);
  std::vector<std::uint8_t> out(size);
  // Seeding with the index gives the same bytes on every call, so the digest taken before the runs
  // matches the chunks sealed during them.
  std::mt19937_64 gen(i);
  // Fills eight bytes at a time; a tail shorter than that would stay zero.
  for (std::size_t j = 0; j + 8 <= size; j += 8) {
    const std::uint64_t v = gen();
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&v), 8, out.begin() + static_cast<long>(j));
  }
  return out;
}

// Sets up the keys, the digest and the sealed metadata once, then opens the whole drop in each
// iteration. Making and sealing chunks happens with the timer paused and counting off, so neither
// the time nor the peak includes the sender's work.
void BM_OpenDrop64MiB(benchmark::State& state) {
  std::array<std::uint8_t, 32> root{};
  root.fill(1);
  const auto home = device::DeviceRootSecret::from_bytes(root).device_keys();
  std::array<std::uint8_t, 32> seed{};
  seed.fill(2);
  const auto phone = sign::SigningKey::from_seed(seed);
  const ids::FamilyId family{};
  qor_testkit::phone::DropSealer sealer(
      phone, family, {{ids::PublicKey(home->public_key()), home->x25519_public()}});

  // Rounds down, so the drop size must be a multiple of the chunk size for the chunks to add up to
  // the length given in the metadata.
  const std::size_t chunks = kDropSize / drop_seal::kChunkSize;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (std::size_t i = 0; i < chunks; ++i) {
    auto plain = chunk_plain(i);
    blake3_hasher_update(&hasher, plain.data(), plain.size());
  }
  std::array<std::uint8_t, 32> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  const auto metadata =
      qor_cbor::Value(qor_cbor::Map{}.with(3, kDropSize).with(12, digest)).encode();
  const auto sealed_metadata = sealer.seal_metadata(metadata);

  std::size_t worst_peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Restarts the peak at what is live now; `base` is later subtracted, so blocks left from
    // before do not count towards this run.
    peak = current.load();
    const std::size_t base = current.load();
    state.ResumeTiming();
    DiscardSink sink;
    auto header = drop_seal::DropHeader::from_envelope(sealer.header_envelope());
    std::optional<drop_seal::DropDecryptor> decryptor;
    {
      Measure m;
      decryptor.emplace(std::move(header->decryptor(*home).value()));
      (void)decryptor->open_metadata(sealed_metadata);
    }
    for (std::size_t i = 0; i < chunks; ++i) {
      state.PauseTiming();
      // Pieces are numbered from 1, and the flag marks the final one.
      const auto sealed = sealer.seal_piece(i + 1, i + 1 == chunks, chunk_plain(i));
      state.ResumeTiming();
      for (std::size_t at = 0; at < sealed.size(); at += kSlice) {
        Measure m;
        // The last slice of a sealed piece takes whatever remains, which may be less than
        // `kSlice`.
        const auto slice = std::span(sealed).subspan(at, std::min(kSlice, sealed.size() - at));
        if (!decryptor->push(slice, sink)) state.SkipWithError("push refused");
      }
    }
    {
      Measure m;
      if (!decryptor->finish(sink)) state.SkipWithError("finish refused");
    }
    worst_peak = std::max(worst_peak, peak.load() - base);
    benchmark::DoNotOptimize(sink.written);
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(worst_peak);
  state.counters["sealed_chunk_bytes"] = static_cast<double>(drop_seal::kSealedChunkSize);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDropSize));
}

BENCHMARK(BM_OpenDrop64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// The plain, array, sized and nothrow forms are replaced together, because `counted_free` expects
// the two words in front of each block it is given.
void* operator new(std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
// The nothrow forms pass a null on to the caller where the forms above throw.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
