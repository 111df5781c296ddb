// Opening a family record of 100,000 entries from its record folder (read,
// scan with signature checks, fold) beside checking its signatures on one
// core and on every core, appending 1,000 entries one by one
// (each synced to disk), and taking in an author's line of membership
// entries whose first entry never came, so that each is kept as a single
// (alone, and beside a removed device with many entries).
// The fold uses the stand-in rules of the fold tests.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include "../tests/fold/fold_support.hpp"
#include "../tests/support/signed_entries.hpp"
#include "../tests/support/temp_dir.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/family/store/dir.hpp"
#include "qor/record/family/store/memory.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/record/formats/parallel.hpp"

namespace {

using namespace qor_record;
using fold::testing::added_body;
using fold::testing::created_body;
using fold::testing::note_body;
using fold::testing::note_name;
using testing::TestSigner;

constexpr int kEntries = 100'000;
constexpr int kMembers = 8;

record::RecordIdentity identity_for(const TestSigner& me) {
  record::RecordIdentity id;
  id.family = testing::test_family();
  id.genesis.bytes.fill(0x6e);
  id.me = me.id();
  return id;
}

// A root and eight Photo homes writing notes under 5,000 names, as author
// log files in a record folder.
void write_family(const std::string& folder, const std::vector<TestSigner>& members,
                  const TestSigner& root) {
  std::mt19937_64 rng(7);
  std::map<ids::DeviceId, std::vector<entry::Entry>> chains;
  std::uint64_t wall = testing::kWall;
  auto write = [&](const TestSigner& s, std::uint64_t type, qor_cbor::Map body) {
    auto& chain = chains[s.id()];
    chain.push_back(testing::make_entry(s, chain.empty() ? nullptr : &chain.back(), {++wall, 0},
                                        std::move(body), type));
  };
  write(root, 1, created_body());
  for (const auto& m : members) write(root, 2, added_body(m.id(), 1));
  for (int i = 1 + kMembers; i < kEntries; ++i) {
    write(members[rng() % members.size()], fold::testing::code::kNote,
          note_body(note_name(rng() % 5000), rng() % 100000));
  }
  std::filesystem::create_directories(folder);
  for (const auto& [author, chain] : chains) {
    logfile::LogHeader h;
    h.family = testing::test_family();
    h.author = author;
    const auto bytes = logfile::encode_file(h, chain);
    std::FILE* f = std::fopen((folder + "/" + author.text() + ".log").c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

// The family's record folder, written once for the benchmarks that read it.
struct Family {
  testing::TempDir tmp;
  std::string folder = (tmp.path() / "log").string();
  TestSigner root{200};
  std::vector<TestSigner> members;

  Family() {
    for (int i = 0; i < kMembers; ++i) members.emplace_back(static_cast<std::uint8_t>(1 + i));
    write_family(folder, members, root);
  }
  static Family& get() {
    static Family f;
    return f;
  }
};

// Ends the run with a failure: a figure beside a reference that did not
// measure what it should is no figure.
[[noreturn]] void fail(std::string_view what) {
  std::fprintf(stderr, "qor_record_bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

// libsodium alone checking every signature of the family over payloads
// made beforehand: the outside reference of the open.
class Signatures {
 public:
  static Signatures& get() {
    static Signatures s;
    return s;
  }

  // The seconds one after another on one core take, measured once before
  // the open is measured, so that both figures come from the same run.
  double one_core() {
    if (!one_core_) {
      const auto start = std::chrono::steady_clock::now();
      if (verify(0, kEntries) != kEntries)
        fail("the one-core reference did not verify every signature of the record");
      one_core_ = seconds_since(start);
    }
    return *one_core_;
  }

  // The seconds they take on as many threads as the processors the open
  // may use, in runs of 64 taken from a counter (so that a processor busy
  // with other work takes fewer), as the open's threads take them.
  double every_core() {
    const std::size_t threads = parallel::max_threads();
    std::vector<std::size_t> good(threads, 0);
    std::vector<std::thread> pool;
    std::atomic<std::size_t> next{0};
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (std::size_t from; (from = next.fetch_add(64)) < kEntries;) {
          good[t] += verify(from, std::min<std::size_t>(kEntries, from + 64));
        }
      });
    }
    for (auto& th : pool) th.join();
    const double took = seconds_since(start);
    if (std::accumulate(good.begin(), good.end(), std::size_t{0}) != kEntries)
      fail("the every-core reference did not verify every signature of the record");
    return took;
  }

 private:
  Signatures() {
    const qor_clock::ManualClock clock;
    auto opened = store::DirStorage::open(Family::get().folder, testing::test_family(),
                                          Family::get().members[0].id(), clock);
    if (!opened) fail(opened.error().message());
    for (const auto& [author, chain] : opened->loaded.chains) {
      for (const auto& e : chain) signed_.emplace_back(e, e.signed_payload());
    }
    if (signed_.size() != kEntries) fail("the reference did not read every entry");
  }

  std::size_t verify(std::size_t from, std::size_t to) const {
    std::size_t good = 0;
    for (std::size_t i = from; i < to; ++i) {
      const auto& [e, payload] = signed_[i];
      good +=
          crypto::verify(e.author().bytes, crypto::Purpose::log_entry, payload, e.sig()) ? 1 : 0;
    }
    return good;
  }

  static double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }

  std::vector<std::pair<entry::Entry, std::vector<std::uint8_t>>> signed_;
  std::optional<double> one_core_;
};

void BM_SignaturesOneCore(benchmark::State& st) {
  for (auto _ : st) st.SetIterationTime(Signatures::get().one_core());
  st.SetItemsProcessed(st.iterations() * kEntries);
}
BENCHMARK(BM_SignaturesOneCore)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Counters: `vs_one_core` is the open's time over the one-core signature
// time; `vs_per_core` is it over that time divided among the processors the
// open may use (those of the process's CPU set, as the open's threads are;
// the fold, measured by qor_record_fold_bench, comes on top of the latter);
// `vs_every_core` is it over the time the signatures alone take on all of
// those processors at once, measured in turn with each open so that the
// load of the machine falls on both alike; `every_core_vs_per_core` is
// that time over the division, more than 1 where the processors slow each
// other down or are busy with other work.
void BM_OpenFromDisk(benchmark::State& st) {
  Family& family = Family::get();
  Signatures& signatures = Signatures::get();
  const double one_core = signatures.one_core();
  const double per_core = one_core / static_cast<double>(parallel::max_threads());
  const qor_clock::ManualClock clock;
  const auto registry = fold::testing::test_registry();
  double total = 0, every_core = 0;
  for (auto _ : st) {
    // Out of the open's own time, which its counters and rate give.
    st.PauseTiming();
    every_core += signatures.every_core();
    st.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto opened = store::DirStorage::open(family.folder, testing::test_family(),
                                          family.members[0].id(), clock);
    if (!opened) fail(opened.error().message());
    auto r = record::FamilyRecord::open(identity_for(family.members[0]), std::move(opened->storage),
                                        std::move(opened->loaded), clock.wall_ms(), registry);
    if (r.fold().applied() != kEntries) fail("the open did not apply every entry");
    benchmark::DoNotOptimize(r.latest_hlc());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  st.SetItemsProcessed(st.iterations() * kEntries);
  const double n = static_cast<double>(st.iterations());
  const double each = total / n;
  st.counters["vs_one_core"] = each / one_core;
  st.counters["vs_per_core"] = each / per_core;
  st.counters["vs_every_core"] = each / (every_core / n);
  st.counters["every_core_vs_per_core"] = every_core / n / per_core;
}
BENCHMARK(BM_OpenFromDisk)->Iterations(3)->Unit(benchmark::kMillisecond);

// Each iteration: 1,000 appends of one entry each to a record of a few
// entries, in a fresh record folder.
void BM_Append1000OneByOne(benchmark::State& st) {
  const TestSigner root(200);
  const TestSigner me(1);
  qor_clock::ManualClock clock;
  const auto registry = fold::testing::test_registry();
  std::mt19937_64 rng(3);
  for (auto _ : st) {
    st.PauseTiming();
    testing::TempDir tmp;
    const std::string folder = (tmp.path() / "log").string();
    auto opened = store::DirStorage::open(folder, testing::test_family(), me.id(), clock);
    auto r = record::FamilyRecord::open(identity_for(me), std::move(opened->storage),
                                        std::move(opened->loaded), clock.wall_ms(), registry);
    const std::vector<body::Item> founding_created = {{1, created_body()}};
    (void)r.append(root, founding_created, clock);
    const std::vector<body::Item> added = {{2, added_body(me.id(), 1)}};
    (void)r.append(root, added, clock);
    st.ResumeTiming();
    for (int i = 0; i < 1000; ++i) {
      clock.advance(std::chrono::milliseconds(rng() % 2));
      const std::vector<body::Item> one = {
          {fold::testing::code::kNote, note_body(note_name(rng() % 500), rng() % 1000)}};
      if (!r.append(me, one, clock)) {
        st.SkipWithError("an append failed");
        break;
      }
    }
    st.PauseTiming();
    if (r.fold().applied() != 1002) st.SkipWithError("not every entry was applied");
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * 1000);
}
BENCHMARK(BM_Append1000OneByOne)->Iterations(3)->Unit(benchmark::kMillisecond);

// An author's membership entries from seq 2 on, after a first entry that
// is never sent, `wall` onwards one millisecond apart: each one received
// is kept as a single.
std::vector<std::vector<std::uint8_t>> singles_line(const TestSigner& author, int count,
                                                    std::uint64_t wall) {
  std::vector<std::vector<std::uint8_t>> bytes;
  entry::Entry prev = testing::make_entry(author, nullptr, {wall, 0}, added_body(author.id(), 3),
                                          fold::testing::code::kAdded);
  for (int i = 0; i < count; ++i) {
    prev = testing::make_entry(author, &prev, {wall + 1 + static_cast<std::uint64_t>(i), 0},
                               added_body(author.id(), 3), fold::testing::code::kAdded);
    bytes.emplace_back(prev.bytes().begin(), prev.bytes().end());
  }
  return bytes;
}

// Receives the line one entry per batch and reports the microseconds each
// took on average (counter `us_per_single`).
void receive_line(benchmark::State& st, record::FamilyRecord& r, const TestSigner& author,
                  const std::vector<std::vector<std::uint8_t>>& bytes, double& seconds) {
  const auto start = std::chrono::steady_clock::now();
  for (const auto& b : bytes) {
    (void)r.receive(author.id(), std::span(&b, 1), std::nullopt, testing::kWall + 1'000'000'000);
  }
  seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (r.singles(author.id()).size() != bytes.size())
    st.SkipWithError("not every entry is a single");
}

// Each iteration: an author's membership entries 2 to count + 1, one batch
// each, into a record over memory; every one becomes a single whose clock
// is checked against the singles before it.
void BM_ReceiveSinglesLine(benchmark::State& st) {
  const TestSigner me(1);
  const TestSigner author(2);
  const auto registry = fold::testing::test_registry();
  const int count = static_cast<int>(st.range(0));
  const auto bytes = singles_line(author, count, testing::kWall);
  double seconds = 0;
  for (auto _ : st) {
    auto r = record::FamilyRecord::open(identity_for(me), std::make_unique<store::MemoryStorage>(),
                                        {}, 0, registry);
    receive_line(st, r, author, bytes, seconds);
  }
  st.SetItemsProcessed(st.iterations() * count);
  st.counters["us_per_single"] = seconds * 1e6 / static_cast<double>(st.iterations() * count);
}
BENCHMARK(BM_ReceiveSinglesLine)
    ->Arg(250)
    ->Arg(1000)
    ->Arg(4000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Each iteration: 250 singles, one batch each, into a record over memory
// that holds a device removed as lost with `range` entries, none of them
// after the removal's cut: each single extends the fold, and the removal
// must be checked to cut nothing stored.
void BM_ReceiveSinglesBesideRemovedDevice(benchmark::State& st) {
  const TestSigner me(1);
  const TestSigner author(2);
  const TestSigner root(200);
  const TestSigner removed(3);
  const auto registry = fold::testing::test_registry();
  const int kept = static_cast<int>(st.range(0));

  store::LoadedLogs loaded;
  auto& root_chain = loaded.chains[root.id()];
  auto write_root = [&](qor_cbor::Map body, std::uint64_t type, std::uint64_t wall) {
    root_chain.push_back(testing::make_entry(
        root, root_chain.empty() ? nullptr : &root_chain.back(), {wall, 0}, std::move(body), type));
  };
  write_root(created_body(), 1, testing::kWall);
  write_root(added_body(removed.id(), 1), 2, testing::kWall + 1);
  auto& removed_chain = loaded.chains[removed.id()];
  for (int i = 0; i < kept; ++i) {
    removed_chain.push_back(testing::make_entry(
        removed, removed_chain.empty() ? nullptr : &removed_chain.back(),
        {testing::kWall + 2 + static_cast<std::uint64_t>(i), 0},
        note_body(note_name(static_cast<std::uint64_t>(i) % 500), 1), fold::testing::code::kNote));
  }
  write_root(fold::testing::removed_body(removed.id(), 2, static_cast<std::uint64_t>(kept)),
             fold::testing::code::kRemoved, testing::kWall + 3 + static_cast<std::uint64_t>(kept));
  record::RecordIdentity id = identity_for(me);
  id.genesis = root_chain.front().hash();

  constexpr int kSingles = 250;
  const auto bytes = singles_line(author, kSingles, testing::kWall + 10'000'000);
  double seconds = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto r = record::FamilyRecord::open(id, std::make_unique<store::MemoryStorage>(), loaded, 0,
                                        registry);
    if (r.fold().context().removal_periods.size() != 1 || !r.fold().cut().empty())
      st.SkipWithError("the device is not removed as it should be");
    st.ResumeTiming();
    receive_line(st, r, author, bytes, seconds);
  }
  st.SetItemsProcessed(st.iterations() * kSingles);
  st.counters["us_per_single"] = seconds * 1e6 / static_cast<double>(st.iterations() * kSingles);
}
BENCHMARK(BM_ReceiveSinglesBesideRemovedDevice)
    ->Arg(1000)
    ->Arg(16000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
