// The Mirror computer's plan of 200,000 home items against 200,000 local
// ones (half in place, a quarter renamed at home, a quarter replaced by a
// new version), beside sort(1) and join(1) matching the same two path
// lists, as a ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "qor/roles/computer_plan/changes.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

using namespace qor_roles::computer_plan::changes;

constexpr std::uint32_t kItems = 200'000;

Hash32 content(std::uint32_t i) {
  Hash32 h;
  h.bytes.fill(0);
  std::memcpy(h.bytes.data(), &i, sizeof i);
  h.bytes[31] = 1;
  return h;
}

struct Lists {
  std::vector<ReplicaItem> local, home;
};

const Lists& lists() {
  static const Lists l = [] {
    Lists out;
    out.local.reserve(kItems);
    out.home.reserve(kItems);
    for (std::uint32_t i = 0; i < kItems; ++i) {
      ReplicaItem at_home;
      at_home.hash = content(i);
      at_home.size = 3'000'000;
      at_home.rel_path = "Mum/" + std::to_string(2000 + i % 25) + "/" + std::to_string(i % 12) +
                         "/IMG_" + std::to_string(i) + ".jpg";
      ReplicaItem here = at_home;
      if (i % 4 == 1) here.rel_path = "Mum/Old/IMG_" + std::to_string(i) + ".jpg";
      if (i % 4 == 2) here.hash = content(kItems + i);
      out.local.push_back(std::move(here));
      out.home.push_back(std::move(at_home));
    }
    return out;
  }();
  return l;
}

void BM_MirrorPlan200k(benchmark::State& state) {
  const Lists& l = lists();
  std::size_t changes = 0;
  for (auto _ : state) {
    const ChangePlan p = plan_between(l.local, l.home);
    changes = p.moves.size() + p.replaces.size();
    benchmark::DoNotOptimize(p.total);
  }
  state.counters["changes"] = static_cast<double>(changes);
}
BENCHMARK(BM_MirrorPlan200k)->Unit(benchmark::kMillisecond)->Iterations(5);

// The outside tool's way of matching the two lists by content: sort both
// "hash path" lists and join them on the hash.
void BM_SortJoin200k(benchmark::State& state) {
  const Lists& l = lists();
  qor_testkit::TempDir dir("qor-plan-bench");
  auto write = [](const std::filesystem::path& p, const std::vector<ReplicaItem>& items) {
    std::ofstream out(p);
    for (const auto& i : items) out << i.hash.text() << ' ' << i.rel_path << '\n';
  };
  write(dir.path() / "local", l.local);
  write(dir.path() / "home", l.home);
  const std::string d = dir.path().string();
  const std::string cmd = "cd '" + d +
                          "' && LC_ALL=C sort local > l.s && LC_ALL=C sort home > h.s" +
                          " && LC_ALL=C join l.s h.s | wc -l > /dev/null";
  for (auto _ : state) {
    const auto r = qor_testkit::run_command(cmd);
    if (r.status != 0) state.SkipWithError("sort or join failed");
  }
}
BENCHMARK(BM_SortJoin200k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
