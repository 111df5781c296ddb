/*
 * Checks how one ReceiveReport takes in another and is then put in order. The merge joins the
 * lists and adds the counts, but an optional value already set in the receiving report stays.
 * Tidying leaves one held item per author and seq, and the clock limit stops at the largest 64-bit
 * value.
 */
#include "qor/record/family/record/receive_report.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace qor_record::record {
namespace {

ids::DeviceId dev(std::uint8_t b) {
  ids::DeviceId d;
  d.bytes.fill(b);
  return d;
}

Rejected refusal(std::uint64_t seq, entry::Check check) {
  Rejected r;
  r.seq = seq;
  r.author = dev(1);
  r.check = check;
  return r;
}

TEST(ReceiveReport, MergeConcatenatesAddsAndKeepsFirstOptionals) {
  ReceiveReport a;
  a.stored = {{dev(1), 1}};
  a.held = {{dev(1), 4, HoldReason::gap}};
  a.already_had = 2;
  a.first_rejection = refusal(3, entry::Check::S4);
  a.error = store::StorageError("first");

  ReceiveReport b;
  b.stored = {{dev(1), 2}, {dev(2), 1}};
  b.held = {{dev(2), 9, HoldReason::clock_ahead}};
  b.forks = {ForkReport{dev(2), {}, {}, 5, 7}};
  b.already_had = 3;
  b.tagged = 4;
  // Both reports set first_rejection and error, so the merge has to choose and a's stay. Only b
  // sets unchained and log_full, so those must come across.
  b.first_rejection = refusal(8, entry::Check::S10);
  b.unchained = std::pair{dev(2), std::uint64_t{6}};
  b.log_full = dev(2);
  b.error = store::StorageError("second");

  a.merge(b);
  EXPECT_EQ(a.stored, (std::vector<std::pair<ids::DeviceId, std::uint64_t>>{
                          {dev(1), 1}, {dev(1), 2}, {dev(2), 1}}));
  EXPECT_EQ(a.held.size(), 2u);
  EXPECT_EQ(a.held[1].seq, 9u);
  EXPECT_EQ(a.already_had, 5u);
  EXPECT_EQ(a.tagged, 4u);
  EXPECT_EQ(a.forks.size(), 1u);
  EXPECT_EQ(a.first_rejection->check, entry::Check::S4);
  EXPECT_EQ(a.unchained, (std::pair{dev(2), std::uint64_t{6}}));
  EXPECT_EQ(a.log_full, dev(2));
  EXPECT_EQ(a.error->text(), "first");
}

TEST(ReceiveReport, TidyKeepsLastReasonDropsStoredAndSorts) {
  ReceiveReport r;
  // Device 1, seq 3 is held twice and the later reason, clock_ahead, stays. Seq 4 drops out
  // because it is also stored. Device 2 comes first here but last after sorting.
  r.held = {{dev(2), 1, HoldReason::gap},
            {dev(1), 3, HoldReason::gap},
            {dev(1), 4, HoldReason::gap},
            {dev(1), 3, HoldReason::clock_ahead}};
  r.stored = {{dev(1), 4}};
  r.tidy();
  EXPECT_EQ(r.held, (std::vector<HeldItem>{{dev(1), 3, HoldReason::clock_ahead},
                                           {dev(2), 1, HoldReason::gap}}));
  EXPECT_EQ(r.stored.size(), 1u);
}

TEST(ReceiveReport, AheadLimitSaturates) {
  EXPECT_EQ(ahead_limit(1000), 1000 + 86'400'000u);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Only 5 is left below the maximum, so a plain addition would wrap round to a small limit.
  EXPECT_EQ(ahead_limit(kMax - 5), kMax);
}

}  // namespace
}  // namespace qor_record::record
