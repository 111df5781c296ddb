// Folding a large record from scratch, and extending a fold by one entry,
// with the stand-in rules of the fold tests (a few map writes per entry).

#include <benchmark/benchmark.h>

#include "../tests/fold/fold_support.hpp"

namespace {

using namespace qor_record::fold;
using namespace qor_record::fold::testing;

constexpr int kEntries = 100'000;
constexpr int kDevices = 8;

struct Record {
  std::vector<Entry> entries;
  std::vector<Entry> next;  // entries to extend with, one per iteration
  AuthorEntries chains;
};

// A root and eight members writing notes under 5,000 names; with `lost`,
// one member is removed as lost, keeping all it wrote (one cut period
// that the extension has to check every time).
Record make_record(bool lost) {
  std::mt19937_64 rng(42);
  Record r;
  Writer root(device(1));
  std::vector<Writer> members;
  for (int i = 0; i < kDevices; ++i) members.emplace_back(device(static_cast<std::uint8_t>(2 + i)));
  std::uint64_t wall = kWall;
  r.entries.push_back(root.write(wall, code::kCreated, created_body()));
  for (Writer& m : members)
    r.entries.push_back(root.write(++wall, code::kAdded, added_body(m.id(), 1)));
  // Extensions need keys that grow strictly: `step` 1 for those.
  auto note = [&](Writer& w, std::uint64_t step) {
    wall += step;
    return w.write(wall, rng() % 4 == 0 ? code::kFirst : code::kNote,
                   note_body(note_name(rng() % 5000), rng() % 100000),
                   static_cast<std::uint32_t>(rng() % 2));
  };
  while (r.entries.size() < static_cast<std::size_t>(kEntries) - 1) {
    r.entries.push_back(note(members[rng() % members.size()], rng() % 2));
  }
  if (lost) {
    Writer& gone = members.back();
    r.entries.push_back(root.write(++wall, code::kRemoved, removed_body(gone.id(), 2, gone.seq())));
    members.pop_back();
  } else {
    r.entries.push_back(note(members[0], 1));
  }
  for (int i = 0; i < kEntries; ++i) r.next.push_back(note(members[rng() % members.size()], 1));
  for (const Entry& e : r.entries) r.chains[e.author()].push_back(e);
  return r;
}

void BM_FromScratch(benchmark::State& st) {
  const Record r = make_record(st.range(0) != 0);
  const SharedRegistry registry = test_registry();
  for (auto _ : st) {
    Fold f = Fold::from_scratch(anchor(), registry, std::span<const Entry>(r.entries));
    benchmark::DoNotOptimize(f.applied());
  }
  st.SetItemsProcessed(st.iterations() * kEntries);
}
BENCHMARK(BM_FromScratch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ExtendByOne(benchmark::State& st) {
  const Record r = make_record(st.range(0) != 0);
  const SharedRegistry registry = test_registry();
  Fold f = Fold::from_scratch(anchor(), registry, std::span<const Entry>(r.entries));
  std::size_t i = 0;
  bool all_extended = true;
  for (auto _ : st) {
    const Entry* e = &r.next[i++ % r.next.size()];
    all_extended &= f.try_extend(std::span(&e, 1), r.chains, {});
  }
  if (!all_extended) st.SkipWithError("an extension answered no");
}
// Fixed iterations: each one consumes a prepared entry of a later clock.
BENCHMARK(BM_ExtendByOne)->Arg(0)->Arg(1)->Iterations(kEntries)->Unit(benchmark::kMicrosecond);

}  // namespace
