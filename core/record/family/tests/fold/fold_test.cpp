#include "qor/record/family/fold/fold.hpp"

#include <gtest/gtest.h>

#include "fold_support.hpp"

namespace qor_record::fold {
namespace {

using namespace testing;
using Reason = NotApplied::Reason;

std::vector<Reason> reasons(const Fold& f) {
  std::vector<Reason> out;
  for (const NotApplied& n : f.not_applied()) out.push_back(n.reason);
  return out;
}

class FoldTest : public ::testing::Test {
 protected:
  Fold fold(const std::vector<Entry>& entries) {
    return Fold::from_scratch(anchor(), registry, std::span<const Entry>(entries));
  }

  SharedRegistry registry = test_registry();
  Writer root{device(1)};
  Writer a{device(2)};
  Writer b{device(3)};
};

TEST_F(FoldTest, EmptyRecordGivesEmptyState) {
  const Fold f = fold({});
  EXPECT_TRUE(f.state().empty());
  EXPECT_EQ(f.last(), std::nullopt);
  EXPECT_EQ(f.applied(), 0u);
  EXPECT_EQ(f.passes(), 1u);
  EXPECT_TRUE(f.not_applied().empty());
  EXPECT_TRUE(f.heads().empty());
  EXPECT_TRUE(f.cut().empty());
  EXPECT_EQ(f.anchor(), anchor());
}

TEST_F(FoldTest, CodesWithoutRuleChangeNothingAndAreListed) {
  std::vector<Entry> es = {root.write(kWall, code::kCreated, created_body())};
  const Fold base = fold(es);
  for (std::uint64_t type : {15u, 18u, 101u}) {
    es.push_back(root.write(kWall + type, type, note_body("x", 1)));
  }
  const Fold f = fold(es);
  EXPECT_EQ(f.state(), base.state());
  EXPECT_EQ(f.applied(), 1u);
  ASSERT_EQ(f.not_applied().size(), 3u);
  const NotApplied& n = f.not_applied()[0];
  EXPECT_EQ(n.reason, Reason::no_rule);
  EXPECT_EQ(reason_name(n.reason), "newer_app");
  EXPECT_EQ(n.hash, es[1].hash());
  EXPECT_EQ(n.author, root.id());
  EXPECT_EQ(n.seq, 2u);
  EXPECT_EQ(n.type_code, 15u);
  EXPECT_EQ(n.key, es[1].order_key());
  EXPECT_EQ(f.heads().at(root.id()), 4u);
}

TEST_F(FoldTest, RefusalsAreListedWithTheirReason) {
  const std::vector<Entry> es = {
      root.write(kWall, code::kCreated, created_body()),
      root.write(kWall + 1, code::kAdded, added_body(a.id(), 3)),  // a viewer
      a.write(kWall + 2, code::kNote, note_body("k", 1)),          // viewers may not
      b.write(kWall + 3, code::kNote, note_body("k", 2)),          // not a member
      root.write(kWall + 4, code::kBad, {}),
      root.write(kWall + 5, code::kNote, {}),
  };
  const Fold f = fold(es);
  EXPECT_EQ(reasons(f), (std::vector<Reason>{Reason::not_allowed, Reason::not_allowed,
                                             Reason::refused, Reason::refused}));
  EXPECT_EQ(f.not_applied()[2].text, "never valid");
  EXPECT_EQ(f.not_applied()[3].text, "body key 0 (name) missing");
  EXPECT_EQ(reason_name(Reason::not_allowed), "author_not_allowed");
  EXPECT_EQ(reason_name(Reason::refused), "invalid");
  EXPECT_EQ(f.applied(), 2u);
  EXPECT_FALSE(f.state().contains("note/k"));
}

TEST_F(FoldTest, OrderIsByClockThenAuthorThenHash) {
  // Written out of order: the fold sorts by the key, not by the input.
  const Entry created = root.write(kWall, code::kCreated, created_body());
  const Entry add_a = root.write(kWall + 1, code::kAdded, added_body(a.id(), 1));
  const Entry add_b = root.write(kWall + 1, code::kAdded, added_body(b.id(), 1), 1);
  const Entry late_a = a.write(kWall + 10, code::kNote, note_body("k", 1));
  const Entry early_b = b.write(kWall + 9, code::kNote, note_body("k", 2));
  // Same clock as late_a: the author bytes decide (b after a), so b wins.
  const Entry tie_b = b.write(kWall + 10, code::kNote, note_body("k", 3));
  const Fold f = fold({tie_b, late_a, early_b, add_b, add_a, created});
  EXPECT_EQ(f.state().slot("note/k")->value, Value(3));
  EXPECT_EQ(f.state().slot("note/k")->at, tie_b.order_key());
  EXPECT_EQ(f.last(), tie_b.order_key());
  EXPECT_EQ(f.applied(), 6u);
}

TEST_F(FoldTest, RepeatsAreAppliedOnce) {
  const Entry created = root.write(kWall, code::kCreated, created_body());
  const Entry add = root.write(kWall + 1, code::kAdded, added_body(a.id(), 1));
  const Entry note = a.write(kWall + 2, code::kNote, note_body("k", 1));
  // A rival under the same seq and clock: only the first in hash order stays.
  const Entry rival = make_entry(a.id(), 1, kWall + 2, 0, code::kNote, note_body("k", 2));
  const Fold f = fold({created, add, note, note, rival, add});
  EXPECT_EQ(f.applied(), 3u);
  EXPECT_TRUE(f.not_applied().empty());
  const std::uint64_t kept = note.hash() < rival.hash() ? 1 : 2;
  EXPECT_EQ(f.state().slot("note/k")->value, Value(kept));
}

TEST_F(FoldTest, SetOnceKeepsTheEarliestWhateverTheArrivalOrder) {
  std::vector<Entry> es = {root.write(kWall, code::kCreated, created_body()),
                           root.write(kWall + 1, code::kAdded, added_body(a.id(), 2)),
                           a.write(kWall + 50, code::kFirst, note_body("k", 50)),
                           root.write(kWall + 20, code::kFirst, note_body("k", 20)),
                           a.write(kWall + 90, code::kFirst, note_body("k", 90))};
  for (int i = 0; i < 3; ++i) {
    std::rotate(es.begin(), es.begin() + 1, es.end());
    const Fold f = fold(es);
    EXPECT_EQ(f.state().slot("first/k")->value, Value(20));
    EXPECT_EQ(f.applied(), 5u);
  }
}

// ---- removals ----

class RemovalTest : public FoldTest {
 protected:
  // The root makes the family and adds a (a Photo home) and b.
  void SetUp() override {
    es = {root.write(kWall, code::kCreated, created_body()),
          root.write(kWall + 1, code::kAdded, added_body(a.id(), 1)),
          root.write(kWall + 2, code::kAdded, added_body(b.id(), 4))};
  }
  // b writes notes seq 1 to n from kWall + 100 on.
  void b_writes(std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      es.push_back(b.write(kWall + 100 + b.seq(), code::kNote, note_body("b", b.seq() + 1)));
    }
  }
  std::set<std::uint64_t> cut_seqs(const Fold& f, const DeviceId& d) {
    std::set<std::uint64_t> out;
    for (const auto& [dev, seq] : f.cut()) {
      if (dev == d) out.insert(seq);
    }
    return out;
  }

  std::vector<Entry> es;
};

TEST_F(RemovalTest, LostDeviceIsCutAfterCutSeq) {
  b_writes(12);
  es.push_back(root.write(kWall + 500, code::kRemoved, removed_body(b.id(), 2, 10)));
  const Fold f = fold(es);
  EXPECT_EQ(cut_seqs(f, b.id()), (std::set<std::uint64_t>{11, 12}));
  EXPECT_EQ(f.passes(), 2u);
  // The state is recomputed without the cut entries.
  EXPECT_EQ(f.state().slot("note/b")->value, Value(10));
  EXPECT_EQ(reasons(f), (std::vector<Reason>{Reason::cut, Reason::cut}));
  EXPECT_EQ(reason_name(Reason::cut), "cut_off");
  EXPECT_EQ(f.not_applied()[0].seq, 11u);
  EXPECT_EQ(f.heads().at(b.id()), 12u);
  EXPECT_EQ(f.state().removal(b.id()), (state::Removal{2, 10, true}));
}

TEST_F(RemovalTest, SoldDeviceKeepsEveryEntry) {
  b_writes(12);
  es.push_back(root.write(kWall + 500, code::kRemoved, removed_body(b.id(), 1, 10)));
  const Fold f = fold(es);
  EXPECT_TRUE(f.cut().empty());
  EXPECT_EQ(f.passes(), 1u);
  EXPECT_EQ(f.state().slot("note/b")->value, Value(12));
  EXPECT_FALSE(f.state().is_member(b.id()));
}

TEST_F(RemovalTest, EntriesAfterReAddingStay) {
  b_writes(3);                                                                        // seq 1-3
  es.push_back(root.write(kWall + 200, code::kRemoved, removed_body(b.id(), 4, 1)));  // left
  b_writes(2);  // seq 4-5 at kWall+103, +104: cut
  es.push_back(root.write(kWall + 300, code::kAdded, added_body(b.id(), 4)));
  es.push_back(b.write(kWall + 400, code::kNote, note_body("b", 6)));  // seq 6: stays
  const Fold f = fold(es);
  EXPECT_EQ(cut_seqs(f, b.id()), (std::set<std::uint64_t>{2, 3, 4, 5}));
  EXPECT_EQ(f.state().slot("note/b")->value, Value(6));
  EXPECT_TRUE(f.state().is_member(b.id()));
  ASSERT_EQ(f.context().removal_periods.size(), 1u);
  EXPECT_EQ(f.context().removal_periods[0].until, es[es.size() - 2].order_key());
  EXPECT_TRUE(f.context().open_removals.empty());
}

TEST_F(RemovalTest, CutReachesAFixedPointAndStops) {
  // a (a Photo home) removes b; then the root removes a with a cut that
  // takes a's removal of b away. The cut only grows, so b's entries cut in
  // the first pass stay cut, and the fold stops once a pass adds nothing.
  b_writes(3);
  es.push_back(a.write(kWall + 200, code::kRemoved, removed_body(b.id(), 2, 1)));  // a seq 1
  es.push_back(root.write(kWall + 300, code::kRemoved, removed_body(a.id(), 2, 0)));
  const Fold f = fold(es);
  EXPECT_EQ(cut_seqs(f, a.id()), (std::set<std::uint64_t>{1}));
  EXPECT_EQ(cut_seqs(f, b.id()), (std::set<std::uint64_t>{2, 3}));
  EXPECT_EQ(f.passes(), 2u);
  EXPECT_TRUE(f.state().is_member(b.id()));
  EXPECT_FALSE(f.state().is_member(a.id()));
}

TEST_F(RemovalTest, CutsCascadeAcrossPasses) {
  // The root removes a from seq 1 on; a's later entry re-added b, whom
  // the root had removed. Pass 1 sees b re-added (so b's later entries
  // stay); pass 2 cuts a's re-adding, so pass 3 cuts b's entries too.
  b_writes(1);  // b 1
  es.push_back(root.write(kWall + 200, code::kRemoved, removed_body(b.id(), 2, 1)));
  es.push_back(a.write(kWall + 250, code::kNote, note_body("a", 1)));       // a 1
  es.push_back(a.write(kWall + 300, code::kAdded, added_body(b.id(), 4)));  // a 2
  es.push_back(b.write(kWall + 400, code::kNote, note_body("b", 2)));       // b 2
  es.push_back(root.write(kWall + 500, code::kRemoved, removed_body(a.id(), 2, 1)));
  const Fold f = fold(es);
  EXPECT_EQ(cut_seqs(f, a.id()), (std::set<std::uint64_t>{2}));
  EXPECT_EQ(cut_seqs(f, b.id()), (std::set<std::uint64_t>{2}));
  EXPECT_EQ(f.passes(), 3u);
  EXPECT_EQ(f.state().slot("note/b")->value, Value(1));
  EXPECT_FALSE(f.state().is_member(b.id()));
}

TEST(CutSet, PeriodsAndEnds) {
  const DeviceId d = device(7);
  std::vector<Entry> chain;
  for (std::uint64_t s = 1; s <= 6; ++s) chain.push_back(make_entry(d, s, kWall + s, 0, 60));
  EntriesByAuthor by_author;
  for (const Entry& e : chain) by_author[d].push_back(&e);

  const auto until = chain[4].order_key();  // seq 5 re-added the device
  const std::vector<RemovalPeriod> periods = {
      {std::nullopt, d, 1, 0},         // sold: nothing
      {until, d, 2, 2},                // seq 3, 4 (5 is not before until)
      {std::nullopt, device(8), 2, 0}  // no entries
  };
  EXPECT_EQ(cut_set(periods, by_author), (CutSet{{d, 3}, {d, 4}}));
  EXPECT_EQ(cut_set(std::vector<RemovalPeriod>{{std::nullopt, d, 4, 5}}, by_author),
            (CutSet{{d, 6}}));
  EXPECT_TRUE(cut_set({}, by_author).empty());
}

// ---- extension ----

TEST_F(FoldTest, ExtendAppliesOnlyEntriesThatSortAfterTheLast) {
  std::vector<Entry> es = {root.write(kWall, code::kCreated, created_body()),
                           root.write(kWall + 10, code::kAdded, added_body(a.id(), 1))};
  Fold f = fold(es);
  const AuthorEntries none;

  const Entry next = a.write(kWall + 11, code::kNote, note_body("k", 1));
  EXPECT_TRUE(f.try_extend(std::vector<const Entry*>{&next}, none, none));
  EXPECT_EQ(f.last(), next.order_key());
  EXPECT_EQ(f.heads().at(a.id()), 1u);
  EXPECT_EQ(f.applied(), 3u);

  // Equal to the last key, or before it: no.
  const Entry same = make_entry(a.id(), 2, kWall + 11, 0, code::kNote, note_body("k", 2));
  EXPECT_FALSE(f.try_extend(std::vector<const Entry*>{&same}, none, none));
  Fold g = fold(es);
  const Entry early = b.write(kWall + 5, code::kNote, note_body("k", 3));
  EXPECT_FALSE(g.try_extend(std::vector<const Entry*>{&next, &early}, none, none));
}

TEST_F(FoldTest, ExtendSkipsARivalOfTheLastEntry) {
  std::vector<Entry> es = {root.write(kWall, code::kCreated, created_body()),
                           root.write(kWall + 1, code::kAdded, added_body(a.id(), 1)),
                           a.write(kWall + 2, code::kNote, note_body("k", 1))};
  Fold f = fold(es);
  const Entry rival = make_entry(a.id(), 1, kWall + 3, 0, code::kNote, note_body("k", 2));
  EXPECT_TRUE(f.try_extend(std::vector<const Entry*>{&rival}, {}, {}));
  es.push_back(rival);
  const Fold whole = fold(es);
  EXPECT_EQ(f.state(), whole.state());
  EXPECT_EQ(f.applied(), whole.applied());
  EXPECT_EQ(f.last(), whole.last());
}

// A rival dropped as a repeat sits in fold order after everything folded
// so far. An entry that sorts between the kept entry and its rival would
// part the two in a fold from scratch, and the rival would be applied; the
// extension cannot do that, so it must answer no.
TEST_F(FoldTest, ExtendRefusesAnEntryBetweenAnEntryAndItsDroppedRival) {
  std::vector<Entry> es = {root.write(kWall, code::kCreated, created_body()),
                           root.write(kWall + 1, code::kAdded, added_body(a.id(), 1)),
                           a.write(kWall + 2, code::kNote, note_body("k", 1))};
  const Entry rival = make_entry(a.id(), 1, kWall + 5, 0, code::kNote, note_body("k", 2));
  const Entry between = root.write(kWall + 3, code::kNote, note_body("r", 1));

  // The rival arrives with the rest, or on its own after them.
  std::vector<Entry> with_rival = es;
  with_rival.push_back(rival);
  Fold together = fold(with_rival);
  Fold stepwise = fold(es);
  ASSERT_TRUE(stepwise.try_extend(std::vector<const Entry*>{&rival}, {}, {}));

  with_rival.push_back(between);
  const Fold whole = fold(with_rival);
  ASSERT_EQ(whole.state().slot("note/k")->value, Value(std::uint64_t{2}));
  for (Fold* f : {&together, &stepwise}) {
    if (f->try_extend(std::vector<const Entry*>{&between}, {}, {})) {
      EXPECT_EQ(f->state(), whole.state());
      EXPECT_EQ(f->applied(), whole.applied());
    }
  }
}

TEST_F(RemovalTest, ExtendAnswersNoWhenACutIsPendingOrMade) {
  b_writes(3);
  const Fold base = fold(es);
  AuthorEntries chains;
  for (const Entry& e : es) chains[e.author()].push_back(e);

  // Sold: nothing to cut, the extension holds.
  Fold sold = base;
  const Entry sell = root.write(kWall + 500, code::kRemoved, removed_body(b.id(), 1, 1));
  EXPECT_TRUE(sold.try_extend(std::vector<const Entry*>{&sell}, chains, {}));

  // Lost with cut_seq 1: b's entries 2 and 3 are already folded.
  const Entry lose = root.write(kWall + 500, code::kRemoved, removed_body(b.id(), 2, 1));
  Fold lost = base;
  EXPECT_FALSE(lost.try_extend(std::vector<const Entry*>{&lose}, chains, {}));
  // The entries may also be among the singles.
  Fold lost_single = base;
  AuthorEntries singles;
  singles[b.id()] = chains[b.id()];
  chains.erase(b.id());
  EXPECT_FALSE(lost_single.try_extend(std::vector<const Entry*>{&lose}, chains, singles));

  // Lost with cut_seq 3: nothing folded lies after the cut.
  Fold kept = base;
  const Entry lose_late = root.write(kWall + 500, code::kRemoved, removed_body(b.id(), 2, 3));
  EXPECT_TRUE(kept.try_extend(std::vector<const Entry*>{&lose_late}, chains, singles));

  // A fold that already cut something never extends.
  es.push_back(lose);
  Fold cut = fold(es);
  ASSERT_FALSE(cut.cut().empty());
  const Entry later = root.write(kWall + 900, code::kNote, note_body("r", 1));
  EXPECT_FALSE(cut.try_extend(std::vector<const Entry*>{&later}, {}, {}));
}

// ---- properties over generated families ----

void expect_same(const Fold& x, const Fold& y, const std::string& what) {
  EXPECT_EQ(state_bytes(x.state()), state_bytes(y.state())) << what;
  EXPECT_EQ(x.not_applied(), y.not_applied()) << what;
  EXPECT_EQ(x.cut(), y.cut()) << what;
  EXPECT_EQ(x.heads(), y.heads()) << what;
  EXPECT_EQ(x.applied(), y.applied()) << what;
  EXPECT_EQ(x.last(), y.last()) << what;
  EXPECT_EQ(x.context(), y.context()) << what;
}

TEST(FoldProperty, PermutationsGiveByteIdenticalStates) {
  std::mt19937_64 rng(20260601);
  const SharedRegistry registry = test_registry();
  int with_cuts = 0;
  for (int family = 0; family < 40; ++family) {
    const Family fam = generate_family(rng, 2 + family % 4, 30 + family * 3);
    std::vector<const Entry*> refs = refs_of(fam.entries, fam.extras);
    const Fold first = Fold::from_scratch(anchor(), registry, refs);
    with_cuts += first.cut().empty() ? 0 : 1;
    for (int round = 0; round < 5; ++round) {
      std::shuffle(refs.begin(), refs.end(), rng);
      const Fold again = Fold::from_scratch(anchor(), registry, refs);
      expect_same(first, again, "family " + std::to_string(family));
      EXPECT_EQ(first.passes(), again.passes());
    }
  }
  // The generator must exercise cut-offs for the property to mean much.
  EXPECT_GT(with_cuts, 5);
}

TEST(FoldProperty, ExtendAgreesWithFromScratch) {
  std::mt19937_64 rng(77);
  const SharedRegistry registry = test_registry();
  int yes = 0, no = 0;
  for (int family = 0; family < 30; ++family) {
    const Family fam = generate_family(rng, 3, 40 + family * 2);
    // Arrival mostly in fold order, with some entries arriving late.
    std::vector<const Entry*> all = refs_of(fam.entries, fam.extras);
    std::sort(all.begin(), all.end(),
              [](const Entry* x, const Entry* y) { return entry::fold_less(*x, *y); });
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
      if (rng() % 8 == 0) std::swap(all[i], all[std::min(all.size() - 1, i + 1 + rng() % 6)]);
    }

    // Store a random part first, then the rest in small batches, each in
    // arrival order; refold from scratch whenever extension answers no.
    std::size_t stored = std::uniform_int_distribution<std::size_t>(0, all.size() / 2)(rng);
    AuthorEntries chains;
    for (std::size_t i = 0; i < stored; ++i) chains[all[i]->author()].push_back(*all[i]);
    Fold f = Fold::from_scratch(anchor(), registry, std::span(all.data(), stored));
    while (stored < all.size()) {
      const std::size_t n = std::min<std::size_t>(all.size() - stored, 1 + rng() % 3);
      const std::span<const Entry* const> fresh(all.data() + stored, n);
      for (const Entry* e : fresh) chains[e->author()].push_back(*e);
      stored += n;
      const std::span<const Entry* const> so_far(all.data(), stored);
      if (f.try_extend(fresh, chains, {})) {
        ++yes;
        expect_same(f, Fold::from_scratch(anchor(), registry, so_far),
                    "family " + std::to_string(family) + " at " + std::to_string(stored));
      } else {
        ++no;
        f = Fold::from_scratch(anchor(), registry, so_far);
      }
    }
  }
  EXPECT_GT(yes, 100);
  EXPECT_GT(no, 100);
}

TEST(FoldProperty, ExtendingInFoldOrderMostlySucceeds) {
  std::mt19937_64 rng(5);
  const SharedRegistry registry = test_registry();
  int yes = 0;
  for (int family = 0; family < 10; ++family) {
    const Family fam = generate_family(rng, 4, 80);
    std::vector<const Entry*> all = refs_of(fam.entries, fam.extras);
    std::sort(all.begin(), all.end(),
              [](const Entry* x, const Entry* y) { return entry::fold_less(*x, *y); });
    AuthorEntries chains;
    Fold f = Fold::from_scratch(anchor(), registry, std::span<const Entry* const>{});
    for (std::size_t i = 0; i < all.size(); ++i) {
      chains[all[i]->author()].push_back(*all[i]);
      const std::span<const Entry* const> so_far(all.data(), i + 1);
      if (f.try_extend(std::span(all.data() + i, 1), chains, {})) {
        ++yes;
        expect_same(f, Fold::from_scratch(anchor(), registry, so_far), "step " + std::to_string(i));
      } else {
        f = Fold::from_scratch(anchor(), registry, so_far);
      }
    }
  }
  EXPECT_GT(yes, 200);
}

}  // namespace
}  // namespace qor_record::fold
