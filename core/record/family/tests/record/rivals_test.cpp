// Whether two entries of one author lie on rival branches, asked one pair
// at a time and through the shared test that the singles' clock check uses.

#include <gtest/gtest.h>

#include <random>

#include "qor/record/family/record/rivals.hpp"
#include "receive_support.hpp"

namespace qor_record::testing {
namespace {

using record::on_rival_branches;
using record::RivalTest;
using record::SinglesOfAuthor;

class Rivals : public RecordFixture {
 protected:
  entry::Entry at(std::uint64_t seq, const ids::Hash32& prev, const std::string& tag) {
    return entry_at(bob, seq, prev, {kWall + seq, 0}, kNoteType, tag);
  }
  static void keep(SinglesOfAuthor& singles, const entry::Entry& e) {
    singles.emplace(std::pair{e.seq(), e.hash()}, e);
  }
};

TEST_F(Rivals, ALaterEntryDescendingFromAnotherEntryAtTheNextPlaceIsARival) {
  const auto base = line(bob, nullptr, 4, kWall);  // 1 2 3 4
  const auto other4 = at(4, base[2].hash(), "other");
  const auto five = at(5, other4.hash(), "five");
  const auto on_line5 = at(5, base[3].hash(), "on line");
  SinglesOfAuthor singles;
  keep(singles, base[2]);
  keep(singles, other4);
  // 5 descends from 4' and 4' from 3: 3 and 5 are on one line.
  EXPECT_FALSE(on_rival_branches(&singles, base[2], five));
  // 5 passes the place after 2 by 3, which follows 2: one line again.
  EXPECT_FALSE(on_rival_branches(&singles, base[1], five));
  // 5 passes the place after 3' (a stranger at 3) by 4', which follows 3.
  const auto stranger3 = at(3, base[0].hash(), "stranger");
  EXPECT_TRUE(on_rival_branches(&singles, stranger3, five));
  EXPECT_TRUE(on_rival_branches(&singles, five, stranger3));
  // Without 4' among the singles the line cannot be followed.
  SinglesOfAuthor without;
  keep(without, base[2]);
  EXPECT_FALSE(on_rival_branches(&without, stranger3, five));
  EXPECT_FALSE(on_rival_branches(nullptr, stranger3, five));
  // One seq is never a rivalry by this test.
  EXPECT_FALSE(on_rival_branches(&singles, five, on_line5));
}

// The shared test answers exactly as one walk per pair, over random trees
// of an author's entries (forks, strays naming unknown predecessors) of
// which only some are singles.
TEST_F(Rivals, SharedTestAnswersAsTheWalkPerPair) {
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::vector<entry::Entry> all = line(bob, nullptr, 3, kWall, "r" + std::to_string(round));
    for (int i = 0; i < 30; ++i) {
      const std::string tag = "r" + std::to_string(round) + "-" + std::to_string(i);
      if (rng() % 6 == 0) {
        ids::Hash32 unknown;
        unknown.bytes.fill(static_cast<std::uint8_t>(i + 1));
        all.push_back(at(2 + rng() % 12, unknown, tag));
      } else {
        const entry::Entry& parent = all[rng() % all.size()];
        all.push_back(at(parent.seq() + 1, parent.hash(), tag));
      }
    }
    SinglesOfAuthor singles;
    for (const auto& e : all) {
      if (rng() % 3 != 0) keep(singles, e);
    }
    for (const auto& e : all) {
      RivalTest shared(singles, e);
      for (const auto& [key, s] : singles) {
        ASSERT_EQ(shared(s), on_rival_branches(&singles, s, e))
            << "s seq " << s.seq() << ", e seq " << e.seq();
      }
    }
  }
}

}  // namespace
}  // namespace qor_record::testing
