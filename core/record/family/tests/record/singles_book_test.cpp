// The clock order the record keeps of an author's singles, as singles come
// and go, against the same question asked of every pair.

#include "qor/record/family/record/detail/singles_book.hpp"

#include <gtest/gtest.h>

#include <random>

#include "../fold/fold_support.hpp"

namespace qor_record::record::detail {
namespace {

using fold::testing::make_entry;

bool every_pair_in_order(const SinglesOfAuthor& singles) {
  for (const auto& [ka, a] : singles) {
    for (const auto& [kb, b] : singles) {
      if (a.seq() < b.seq() && !(a.hlc() < b.hlc())) return false;
    }
  }
  return true;
}

bool in_order_with_all(const SinglesOfAuthor& singles, const entry::Entry& e) {
  for (const auto& [k, s] : singles) {
    if (s.seq() < e.seq() && !(s.hlc() < e.hlc())) return false;
    if (s.seq() > e.seq() && !(s.hlc() > e.hlc())) return false;
  }
  return true;
}

TEST(SinglesBook, KeptClockOrderAgreesWithEveryPairAsSinglesComeAndGo) {
  const ids::DeviceId author = fold::testing::device(3);
  std::mt19937_64 rng(11);
  int unordered = 0, fits = 0;
  for (int round = 0; round < 40; ++round) {
    SinglesBook book;
    SinglesOfAuthor singles;
    // Mostly clocks that grow with the seq, now and then one that does not.
    auto make = [&] {
      const std::uint64_t seq = 1 + rng() % 30;
      const std::uint64_t wall = rng() % 25 == 0 ? rng() % 400 : seq * 10 + rng() % 8;
      return make_entry(author, seq, fold::testing::kWall + wall,
                        static_cast<std::uint32_t>(rng() % 2), fold::testing::code::kAdded);
    };
    // Counted from scratch at a random point, then kept.
    const int counted_at = static_cast<int>(rng() % 20);
    for (int step = 0; step < 120; ++step) {
      if (step == counted_at) book.clock_ordered(author, &singles);
      const bool add = singles.empty() || rng() % 3 != 0;
      if (add) {
        const entry::Entry e = make();
        if (singles.empty() || book.clock_ordered(author, &singles)) {
          // The neighbours decide only while the singles are in order.
          if (!singles.empty() && between_neighbours(singles, e)) {
            ++fits;
            EXPECT_TRUE(in_order_with_all(singles, e));
          }
        }
        book.before_change(author, &singles, e.seq());
        singles.insert_or_assign({e.seq(), e.hash()}, e);
        book.after_change(author, &singles, e.seq());
      } else {
        auto it = singles.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(rng() % singles.size()));
        const std::uint64_t seq = it->first.first;
        book.before_change(author, &singles, seq);
        singles.erase(it);
        book.after_change(author, &singles, seq);
      }
      if (step >= counted_at) {
        const bool ordered = every_pair_in_order(singles);
        unordered += ordered ? 0 : 1;
        ASSERT_EQ(book.clock_ordered(author, &singles), ordered) << "round " << round;
      }
    }
    // Forgotten, it is counted again from the singles.
    book.forget(author);
    EXPECT_EQ(book.clock_ordered(author, &singles), every_pair_in_order(singles));
  }
  EXPECT_GT(unordered, 50);
  EXPECT_GT(fits, 50);
}

}  // namespace
}  // namespace qor_record::record::detail
