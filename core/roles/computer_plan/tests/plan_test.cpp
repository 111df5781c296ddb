// The Mirror computer's plan over two item lists, with no library: the
// home's list is a peer's, so its paths and repeats are tried here too.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qor/roles/computer_plan/changes.hpp"

namespace {

using namespace qor_roles::computer_plan::changes;

// One repeated byte makes hashes that are easy to tell apart and that sort in the order of `n`.
Hash32 h(std::uint8_t n) {
  Hash32 out;
  out.bytes.fill(n);
  return out;
}

ReplicaItem item(std::string path, std::uint8_t content) {
  ReplicaItem i;
  i.rel_path = std::move(path);
  i.hash = h(content);
  i.size = 100;
  return i;
}

// One comparison and its expected plan. A move reads from, to, hash; a replacement reads path, new
// hash, old hash.
struct PlanCase {
  const char* name;
  std::vector<ReplicaItem> local;
  std::vector<ReplicaItem> home;
  std::vector<MovePlan> moves;
  std::vector<ReplacePlan> replaces;
};

TEST(MirrorPlan, ComparesTheHomeListWithThisLibrary) {
  // The cases keep moves and replacements apart. When content 1 leaves Mum/a.jpg for Mum/b.jpg,
  // the move already frees the name for content 2, so nothing is trashed. When content 2 is
  // already here as Mum/old.jpg but its wanted name is occupied, neither a move nor a replacement
  // is planned.
  const std::vector<PlanCase> cases = {
      {"a rename at home is one move",
       {item("Mum/a.jpg", 1)},
       {item("Mum/b.jpg", 1)},
       {{"Mum/a.jpg", "Mum/b.jpg", h(1)}},
       {}},
      {"one content under two home paths is wanted at the smaller one",
       {item("Mum/x.jpg", 1)},
       {item("B/x.jpg", 1), item("A/x.jpg", 1)},
       {{"Mum/x.jpg", "A/x.jpg", h(1)}},
       {}},
      {"a new version at the same name is a replacement",
       {item("Mum/a.jpg", 1)},
       {item("Mum/a.jpg", 2)},
       {},
       {{"Mum/a.jpg", h(2), h(1)}}},
      {"the same name in other case with the same content is nothing",
       {item("Mum/A.JPG", 1)},
       {item("Mum/a.jpg", 1)},
       {},
       {}},
      {"a replacement target that also moves away only moves",
       {item("Mum/a.jpg", 1)},
       {item("Mum/a.jpg", 2), item("Mum/b.jpg", 1)},
       {{"Mum/a.jpg", "Mum/b.jpg", h(1)}},
       {}},
      {"the new content here under another path replaces nothing",
       {item("Mum/a.jpg", 1), item("Mum/old.jpg", 2)},
       {item("Mum/a.jpg", 2)},
       {},
       {}},
      {"content that is nowhere here is left to the fetch", {}, {item("Mum/a.jpg", 1)}, {}, {}},
      {"one local file is the source of one move only",
       {item("Mum/a.jpg", 1), item("Mum/c.jpg", 3)},
       {item("A/a.jpg", 1), item("B/c.jpg", 3)},
       {{"Mum/a.jpg", "A/a.jpg", h(1)}, {"Mum/c.jpg", "B/c.jpg", h(3)}},
       {}},
  };
  for (const auto& c : cases) {
    const ChangePlan p = plan_between(c.local, c.home);
    EXPECT_EQ(p.moves, c.moves) << c.name;
    EXPECT_EQ(p.replaces, c.replaces) << c.name;
    // The total counts this library's items and not the home's, so the case with nothing local
    // expects 0.
    EXPECT_EQ(p.total, c.local.size()) << c.name;
  }
}

TEST(MirrorPlan, UnsafeHomePathsAreDroppedWithTheirContent) {
  // One local photo for each content, so that any home path let through would show up as a move.
  const std::vector<ReplicaItem> local = {item("Mum/a.jpg", 1), item("Mum/b.jpg", 2),
                                          item("Mum/c.jpg", 3), item("Mum/d.jpg", 4),
                                          item("Mum/e.jpg", 5), item("Mum/f.jpg", 6)};
  // Each content's smallest home path is refused; the safe path beside it
  // sorts later and is not tried.
  const std::vector<ReplicaItem> home = {
      item("../x.jpg", 1),    item("Z/ok1.jpg", 1),  item("/Mum/y.jpg", 2),
      item("Z/ok2.jpg", 2),   item("Mum\\w.jpg", 3), item("Mum//v.jpg", 4),
      item("Mum/./u.jpg", 4), item("t.jpg", 5),      item("Mum/q/../../../r.jpg", 6)};
  // "." and "/" sort before "Z", so the refused path is the one chosen for contents 1 and 2.
  // Content 6 goes two folders down and three up, which ends outside the library; content 5 has no
  // person folder.
  const ChangePlan p = plan_between(local, home);
  EXPECT_TRUE(p.moves.empty());
  EXPECT_TRUE(p.replaces.empty());
}

TEST(MirrorPlan, HeldOldVersionsAreNotTrashedAndExamplesAreSorted) {
  const std::vector<ReplicaItem> local = {item("Mum/a.jpg", 1), item("Mum/b.jpg", 1),
                                          item("Mum/c.jpg", 3), item("Mum/m.jpg", 9)};
  const std::vector<ReplicaItem> home = {item("Mum/a.jpg", 4), item("Mum/b.jpg", 5),
                                         item("Mum/c.jpg", 6), item("A/m.jpg", 9)};
  ChangePlan p = plan_between(local, home);
  ASSERT_EQ(p.replaces.size(), 3u);
  // Three replacements but two hashes: content 1 is the old version at both a.jpg and b.jpg and is
  // listed once.
  EXPECT_EQ(p.old_hashes(), (std::vector<Hash32>{h(1), h(3)}));
  // A move is shown by its target, A/m.jpg, and sorted together with the paths of the
  // replacements.
  EXPECT_EQ(p.examples(5),
            (std::vector<std::string>{"A/m.jpg", "Mum/a.jpg", "Mum/b.jpg", "Mum/c.jpg"}));
  EXPECT_EQ(p.examples(2), (std::vector<std::string>{"A/m.jpg", "Mum/a.jpg"}));
  // Content 1 being held takes out both of its replacements; only c.jpg, whose old content is 3,
  // is left.
  p.drop_held({h(1)});
  EXPECT_EQ(p.replaces, (std::vector<ReplacePlan>{{"Mum/c.jpg", h(6), h(3)}}));
}

TEST(MirrorPlan, TwoHundredThousandHomeItems) {
  std::vector<ReplicaItem> local, home;
  local.reserve(200'000);
  home.reserve(200'000);
  for (std::uint32_t i = 0; i < 200'000; ++i) {
    Hash32 c;
    c.bytes.fill(0);
    // The counter's own bytes make each hash unique. Their order in memory does not matter, as
    // only equality between the two lists counts.
    std::memcpy(c.bytes.data(), &i, sizeof i);
    ReplicaItem at_home;
    at_home.hash = c;
    at_home.rel_path = "Mum/" + std::to_string(i % 50) + "/" + std::to_string(i) + ".jpg";
    // Odd numbers exist only at home and plan nothing. Of the 100,000 even ones, those divisible
    // by 4 lie under Old and become the 50,000 moves; the rest are already in place.
    if (i % 2 == 0) {
      ReplicaItem here = at_home;
      if (i % 4 == 0) here.rel_path = "Old/" + std::to_string(i) + ".jpg";
      local.push_back(std::move(here));
    }
    home.push_back(std::move(at_home));
  }
  const ChangePlan p = plan_between(local, home);
  EXPECT_EQ(p.moves.size(), 50'000u);
  EXPECT_TRUE(p.replaces.empty());
  EXPECT_EQ(p.total, 100'000u);
}

}  // namespace
