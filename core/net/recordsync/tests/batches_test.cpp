// The cutting of an answer into Entries messages, against cases worked by
// hand and against an independent script applying the same rule.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qor/net/recordsync/exchange.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_net::recordsync {
namespace {

std::vector<std::size_t> cut(std::vector<std::size_t> lengths) { return entry_batches(lengths); }

TEST(EntryBatches, CasesByHand) {
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;
    std::vector<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {"no entries: one empty message", {}, {0}},
      {"2500 small: 1000, 1000, 500", std::vector<std::size_t>(2500, 10), {1000, 1000, 500}},
      // 17 x 60,008 = 1,020,136; an 18th would bring 1,080,136.
      {"60,000 bytes: 17 a message", std::vector<std::size_t>(40, 60'000), {17, 17, 6}},
      // The first of a message is always taken, whatever its size.
      {"an entry over the room alone", {2'000'000, 10, 2'000'000}, {1, 1, 1}},
      // 1,032,184 exactly fits after one entry of 0 bytes (running 8).
      {"the room's edge", {0, 1'032'176, 1}, {2, 1}},
      {"one over the edge", {0, 1'032'177}, {1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(cut(c.lengths), c.want) << c.name;
}

TEST(EntryBatches, SameAsAnIndependentScript) {
  const std::string python = "/usr/bin/python3";
  if (!qor_testkit::have_tool(python)) GTEST_SKIP() << "no python3";
  std::mt19937 gen(7);
  std::uniform_int_distribution<std::size_t> small(1, 3000);
  std::uniform_int_distribution<std::size_t> large(20'000, 260'000);
  std::vector<std::size_t> lengths;
  for (int i = 0; i < 2500; ++i) lengths.push_back(10);
  for (int i = 0; i < 60; ++i) lengths.push_back(60'000);
  for (int i = 0; i < 3000; ++i) lengths.push_back(i % 7 == 0 ? large(gen) : small(gen));

  qor_testkit::TempDir dir;
  const auto file = dir.path() / "lengths.txt";
  {
    std::ofstream out(file);
    for (auto n : lengths) out << n << "\n";
  }
  const auto r = qor_testkit::run_command(
      python + " '" + std::string(qor_testing::source_dir() + "/core/net/recordsync/data") +
      "/batches.py' '" + file.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::size_t> theirs;
  std::istringstream in(r.out);
  for (std::size_t n; in >> n;) theirs.push_back(n);
  const auto ours = cut(lengths);
  EXPECT_EQ(ours, theirs);
  EXPECT_GT(ours.size(), 10u);
}

}  // namespace
}  // namespace qor_net::recordsync
