/*
 * Exercises the ledger in memory through its public calls, with times given as noon of a numbered
 * UTC day so that results do not depend on the real clock. The tests cover the text report,
 * saturation, the dirty flag, the 30-day window, the daily log hand-out and merging. take_dirty
 * clears the flag it reports, so several tests call it first to discard earlier changes and then
 * check what the next step alone did.
 */
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "qor/net/pathcount/ledger.hpp"
#include "support.hpp"

namespace qor_net::pathcount {
namespace {

using testing::device;
using testing::noon;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kToday = 20'600;

// Both windows print their overall line even when there is no device to list.
TEST(Report, EmptyLedgerIsTwoZeroLines) {
  PathLedger ledger;
  const std::string zeros =
      "sessions direct 0, relayed 0, mixed 0; bytes direct 0 (received 0, sent 0), relayed 0 "
      "(received 0, sent 0)\n";
  EXPECT_EQ(report_text(ledger, noon(kToday)), "Connections, last 7 days (UTC): " + zeros +
                                                   "Connections, last 30 days (UTC): " + zeros);
}

TEST(Report, ListsDevicesWithinEachWindow) {
  PathLedger ledger;
  // Device 2 is filled first, yet the report lists device 1 before it: the order follows the
  // device id, not the order of counting.
  ledger.add_bytes(device(2), noon(kToday), false, 10, 20);
  ledger.add_bytes(device(2), noon(kToday), true, 1, 2);
  ledger.end_session(device(2), noon(kToday), PathKind::mixed);
  // Ten days back is outside the 7-day window and inside the 30-day one, so device 1 appears in
  // the second part only.
  ledger.end_session(device(1), noon(kToday - 10), PathKind::relayed);
  ledger.end_session(device(1), noon(kToday + 1), PathKind::direct);  // after today: left out
  const std::string d1 = "  device " + device(1).short_text() + ": ";
  const std::string d2 = "  device " + device(2).short_text() + ": ";
  EXPECT_EQ(report_text(ledger, noon(kToday)),
            "Connections, last 7 days (UTC): sessions direct 0, relayed 0, mixed 1; bytes direct "
            "30 (received 10, "
            "sent 20), relayed 3 (received 1, sent 2)\n" +
                d2 +
                "sessions direct 0, relayed 0, mixed 1; bytes direct 30 (received 10, sent 20), "
                "relayed 3 (received "
                "1, sent 2)\n"
                "Connections, last 30 days (UTC): sessions direct 0, relayed 1, mixed 1; bytes "
                "direct 30 (received "
                "10, sent 20), relayed 3 (received 1, sent 2)\n" +
                d1 +
                "sessions direct 0, relayed 1, mixed 0; bytes direct 0 (received 0, sent 0), "
                "relayed 0 (received 0, "
                "sent 0)\n" +
                d2 +
                "sessions direct 0, relayed 0, mixed 1; bytes direct 30 (received 10, sent 20), "
                "relayed 3 (received "
                "1, sent 2)\n");
}

TEST(Ledger, CountersSaturate) {
  PathLedger ledger;
  ledger.add_bytes(device(1), noon(kToday), false, kMax - 1, kMax);
  // Without saturation these additions would wrap, the received counter to 3 and the sent counter
  // to 4.
  ledger.add_bytes(device(1), noon(kToday), false, 5, 5);
  const DayCount c = ledger.days().at({device(1), kToday});
  EXPECT_EQ(c.direct_received, kMax);
  EXPECT_EQ(c.direct_sent, kMax);
  // The report's sums saturate too.
  EXPECT_NE(report_text(ledger, noon(kToday)).find("bytes direct 18446744073709551615 (received"),
            std::string::npos);
}

TEST(Ledger, ZeroBytesChangeNothing) {
  PathLedger ledger;
  ledger.add_bytes(device(1), noon(kToday), false, 0, 0);
  // An empty count does not even record a contact, so an idle connection's samples do not move the
  // time or cause a save.
  EXPECT_FALSE(ledger.last_contact(device(1)));
  EXPECT_FALSE(ledger.take_dirty());
  // One byte in one direction is enough to count as contact.
  ledger.add_bytes(device(1), noon(kToday), true, 0, 1);
  EXPECT_EQ(ledger.last_contact(device(1)), noon(kToday));
  EXPECT_TRUE(ledger.take_dirty());
  EXPECT_FALSE(ledger.take_dirty());
}

TEST(Ledger, TouchMarksDirtyOnlyOnChange) {
  PathLedger ledger;
  ledger.touch(device(1), 5);
  EXPECT_TRUE(ledger.take_dirty());
  ledger.touch(device(1), 5);
  EXPECT_FALSE(ledger.take_dirty());
  // touch stores the time it is given, even an earlier one; it does not keep the maximum.
  ledger.touch(device(1), 4);
  EXPECT_TRUE(ledger.take_dirty());
  EXPECT_EQ(ledger.last_contact(device(1)), 4u);
}

TEST(Ledger, OldDaysLeaveAtTheNextCount) {
  PathLedger ledger;
  // Forty-one days are counted, one after the other, and each count may push an old day out.
  for (std::uint64_t d = kToday - 40; d <= kToday; ++d)
    ledger.end_session(device(1), noon(d), PathKind::direct);
  auto days = ledger.days();
  EXPECT_EQ(days.size(), 30u);
  // The window includes today, so its oldest day is 29 back, not 30.
  EXPECT_EQ(days.begin()->first.second, kToday - 29);
  // A count for device 2 also removes device 1's oldest day, because the window applies to the
  // whole ledger and not to each device.
  ledger.add_bytes(device(2), noon(kToday + 1), false, 1, 0);
  days = ledger.days();
  EXPECT_EQ(days.begin()->first.second, kToday - 28);
  // Pruning near the epoch does not wrap.
  DayMap early{{{device(1), 0}, DayCount{.sessions_direct = 1}}, {{device(1), 3}, DayCount{}}};
  // Subtracting 29 from day 3 would go below zero in unsigned arithmetic and make both days look
  // old. Day 3 has no counts and stays as well, as prune goes by the day alone.
  prune(early, 3);
  EXPECT_EQ(early.size(), 2u);
  prune(early, kMax);
  EXPECT_TRUE(early.empty());
}

TEST(TakeDayToLog, OncePerDayAndNothingOnDayZero) {
  PathLedger ledger;
  // The last millisecond of day 0, which has no day before it to hand out.
  EXPECT_FALSE(ledger.take_day_to_log(86'399'999));
  ledger.add_bytes(device(1), noon(kToday - 1), false, 7, 0);
  ledger.add_bytes(device(2), noon(kToday - 1), true, 0, 9);
  // Belongs to today, so it must not show up in the day handed out below.
  ledger.end_session(device(2), noon(kToday), PathKind::direct);
  // Clears the flag set by the counts, so the later check shows that taking a day does not set it.
  ASSERT_TRUE(ledger.take_dirty());
  auto first = ledger.take_day_to_log(noon(kToday));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, kToday - 1);
  EXPECT_EQ(first->second, (DayCount{.direct_received = 7, .relayed_sent = 9}));
  EXPECT_FALSE(ledger.take_day_to_log(noon(kToday) + 1000));
  EXPECT_FALSE(ledger.take_dirty());
  // A day without traffic is handed out as zeros.
  auto next = ledger.take_day_to_log(noon(kToday + 5));
  ASSERT_TRUE(next);
  // Just the day before the given time is handed out; the days between the two calls are passed
  // over.
  EXPECT_EQ(next->first, kToday + 4);
  EXPECT_TRUE(next->second.is_zero());
  // The last logged day is now kToday + 4, and a clock that goes back asks for kToday - 1.
  EXPECT_FALSE(ledger.take_day_to_log(noon(kToday))) << "an earlier day never comes again";
}

TEST(Totals, WindowIncludesTodayAndStopsAtZero) {
  PathLedger ledger;
  ledger.end_session(device(1), noon(2), PathKind::direct);
  ledger.end_session(device(1), noon(0), PathKind::relayed);
  // A window of 100 days ending on day 2 would start before day 0; it has to stop there and still
  // include it.
  auto t = ledger.totals_by_device(noon(2), 100);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].second.sessions_direct, 1u);
  EXPECT_EQ(t[0].second.sessions_relayed, 1u);
  // A window of one day is today alone, so the session on day 0 drops out.
  t = ledger.totals_by_device(noon(2), 1);
  EXPECT_EQ(t[0].second.sessions_relayed, 0u);
  EXPECT_TRUE(ledger.totals_by_device(noon(2), 0).empty());
}

TEST(Merge, WithItselfChangesNothing) {
  PathLedger ledger;
  ledger.end_session(device(1), noon(kToday), PathKind::direct);
  ASSERT_TRUE(ledger.take_dirty());
  // A copy is a second handle on the same state, not a second ledger. A merge that missed this
  // would lock one mutex twice and add the counters to themselves.
  PathLedger same = ledger;
  ledger.merge(same);
  EXPECT_FALSE(ledger.take_dirty());
  EXPECT_EQ(ledger.days().at({device(1), kToday}).sessions_direct, 1u);
}

TEST(Merge, AddsDaysKeepsContactsAdoptsLaterDay) {
  PathLedger running, file;
  running.end_session(device(1), noon(kToday), PathKind::direct);
  running.touch(device(1), noon(kToday) + 5);
  // Drops the flag from the setup, so that the check after the merge sees the merge's own change.
  running.take_dirty();
  file.end_session(device(1), noon(kToday - 3),
                   PathKind::mixed);  // contact older than the running one
  file.end_session(device(1), noon(kToday), PathKind::relayed);
  file.end_session(device(2), noon(kToday - 60), PathKind::direct);  // falls out of the window
  // Sets the file's last logged day to kToday - 1; the running ledger has none and adopts it.
  file.take_day_to_log(noon(kToday));
  running.merge(file);
  EXPECT_TRUE(running.take_dirty());
  EXPECT_EQ(running.last_logged_day(), kToday - 1);
  EXPECT_EQ(running.last_contact(device(1)), noon(kToday) + 5)
      << "a contact already present is kept";
  // The day record of device 2 is too old to keep, but its contact time is not bound to the
  // window.
  EXPECT_EQ(running.last_contact(device(2)), noon(kToday - 60));
  auto days = running.days();
  EXPECT_EQ(days.size(), 2u);
  // Counts for the same device and day are added together, not replaced.
  EXPECT_EQ(days.at({device(1), kToday}), (DayCount{.sessions_direct = 1, .sessions_relayed = 1}));
  // An unset day never replaces a set one.
  PathLedger empty;
  running.merge(empty);
  EXPECT_EQ(running.last_logged_day(), kToday - 1);
}

// The two threads take the same pair of ledgers in opposite order. If merge held its own lock
// while waiting for the other's, each thread could wait for the other and the joins would not
// return.
TEST(Merge, TwoWaysAtOnceDoNotDeadlock) {
  PathLedger a, b;
  a.end_session(device(1), noon(kToday), PathKind::direct);
  b.end_session(device(2), noon(kToday), PathKind::direct);
  std::thread t1([&] {
    for (int i = 0; i < 200; ++i) a.merge(b);
  });
  std::thread t2([&] {
    for (int i = 0; i < 200; ++i) b.merge(a);
  });
  t1.join();
  t2.join();
  // The counters depend on how the merges interleave, so just the number of day records is
  // checked: one for each device.
  EXPECT_EQ(a.days().size(), 2u);
}

}  // namespace
}  // namespace qor_net::pathcount
