/*
 * Tests the path rule, the meter and the meter task without a network. The rule and the meter are
 * called directly with made-up readings. The task runs on a test loop against a scripted link and
 * a manual clock: a test changes the link or advances the clock, drains the loop, and then
 * compares the ledger and the number of samples taken. The meter and the test hold handles on the
 * same ledger state, so counts are visible at once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "qor/async/mpsc.hpp"
#include "qor/async/test_loop.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/net/pathcount/meter.hpp"
#include "support.hpp"

namespace qor_net::pathcount {
namespace {

using namespace std::chrono_literals;
using testing::device;
namespace asio = boost::asio;

TEST(PathKindRule, SmallAndSignificantSides) {
  struct Case {
    std::uint64_t direct, relayed;
    bool relay_selected;
    PathKind kind;
  };
  // The cases sit on both sides of the limits. Below 16384 bytes in total the selected path
  // decides, even for 8000 and 8383. With 1048576 and 40960 the smaller side is large enough but
  // under a twentieth, as 20 * 40960 is 819200 against a total of 1089536. In the last case both
  // the sum and the product saturate to the same maximum, so both sides count.
  const Case cases[] = {
      {16383, 0, true, PathKind::relayed},        {0, 16383, false, PathKind::direct},
      {8000, 8383, true, PathKind::relayed},      {16384, 0, true, PathKind::direct},
      {1048576, 40960, false, PathKind::direct},  {102400, 51200, false, PathKind::mixed},
      {10240, 10240, true, PathKind::direct},     {9216, 10240, false, PathKind::relayed},
      {40960, 1048576, false, PathKind::relayed}, {311296, 16384, false, PathKind::mixed},
      {311297, 16384, false, PathKind::direct},   {~0ull, ~0ull, false, PathKind::mixed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_kind(c.direct, c.relayed, c.relay_selected), c.kind)
        << c.direct << " / " << c.relayed;
  }
}

// A connection whose paths, events and close the test writes.
class ScriptedLink final : public MeterLink {
 public:
  ScriptedLink() {
    auto [etx, erx] = qor_async::mpsc::channel<PathNote>(64);
    events_tx.emplace(std::move(etx));
    events_rx_.emplace(std::move(erx));
    auto [ctx, crx] = qor_async::mpsc::channel<std::optional<ByteTotals>>(1);
    close_tx.emplace(std::move(ctx));
    close_rx_.emplace(std::move(crx));
  }

  std::optional<PathsNow> paths() const override {
    // Counts every call, also those made after the connection is gone.
    ++samples;
    return live;
  }
  std::optional<ByteTotals> totals() const override {
    if (!live) return std::nullopt;
    return live_totals;
  }
  asio::awaitable<std::optional<PathNote>> next_event() override {
    co_return co_await events_rx_->recv();
  }
  std::optional<PathNote> ready_event() override {
    auto n = events_rx_->try_recv();
    if (!n) return std::nullopt;
    return *n;
  }
  asio::awaitable<std::optional<ByteTotals>> closed() override {
    auto r = co_await close_rx_->recv();
    // A close channel that ends without a message reads the same as a close without totals.
    co_return r ? *r : std::nullopt;
  }

  void event(PathNote n) { ASSERT_TRUE(events_tx->try_send(n)); }
  void close(std::optional<ByteTotals> final_totals) {
    ASSERT_TRUE(close_tx->try_send(final_totals));
  }

  // Resetting this plays a connection that is gone: paths() and totals() then both give nothing.
  std::optional<PathsNow> live = PathsNow{};
  ByteTotals live_totals;
  // Mutable because paths() is const in the interface.
  mutable int samples = 0;
  // Public so that a test can destroy the sender and thereby end the event stream.
  std::optional<qor_async::mpsc::Sender<PathNote>> events_tx;
  std::optional<qor_async::mpsc::Sender<std::optional<ByteTotals>>> close_tx;

 private:
  std::optional<qor_async::mpsc::Receiver<PathNote>> events_rx_;
  std::optional<qor_async::mpsc::Receiver<std::optional<ByteTotals>>> close_rx_;
};

PathReading path(std::uint32_t id, bool relay, std::uint64_t received, std::uint64_t sent) {
  return PathReading{.id = id, .relay = relay, .received = received, .sent = sent};
}

class MeterTest : public ::testing::Test {
 protected:
  std::uint64_t today() const { return utc_day(clock->wall_ms()); }
  DayCount count() const {
    auto days = ledger.days();
    // The tests here use device 7 throughout, so this one record holds all their counts for the
    // day.
    auto it = days.find({device(7), today()});
    return it == days.end() ? DayCount{} : it->second;
  }

  qor_async::TestLoop loop;
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  PathLedger ledger;
};

TEST_F(MeterTest, SamplesDeltasAndNeverCountsTwice) {
  Meter m(ledger, clock, device(7));
  // Selected path 2 is a relay; this first reading counts whole, 150 bytes direct and 10 relayed.
  m.sample(PathsNow{{path(1, false, 100, 50), path(2, true, 10, 0)}, 2});
  EXPECT_TRUE(m.relay_selected());
  // Path 1's totals go back, then forward again: only bytes beyond the
  // highest total count.
  m.sample(PathsNow{{path(1, false, 40, 20), path(2, true, 10, 0)}, 1});
  EXPECT_FALSE(m.relay_selected());
  m.sample(PathsNow{{path(1, false, 130, 50)}, std::nullopt});
  // 150 from the first sample, nothing from the lower totals, then 130 - 100 = 30 received.
  EXPECT_EQ(m.direct_bytes(), 180u);
  EXPECT_EQ(m.relayed_bytes(), 10u);
  // Closed with final totals: the rest beyond the last reading counts once;
  // a second close report and a later listing count nothing.
  m.path_closed(1, false, 200, 60);
  m.path_closed(1, false, 200, 60);
  // Path 1 is closed, so the entry is skipped before its totals or its selection are looked at.
  m.sample(PathsNow{{path(1, false, 900, 900)}, 1});
  m.path_closed(3, true, 5, 5);  // never sampled: its totals count whole
  // The close added 200 - 130 received and 60 - 50 sent to the 180 from before.
  EXPECT_EQ(m.direct_bytes(), 260u);
  EXPECT_EQ(m.relayed_bytes(), 20u);
  // Both sides together: 200 from path 1, 10 from path 2 and 5 from path 3.
  EXPECT_EQ(m.received_total(), 215u);
  EXPECT_EQ(m.sent_total(), 65u);
  // The connection carried more than its paths showed: to the selected side.
  m.account_rest(ByteTotals{.received = 1215, .sent = 60});
  // 1215 - 215 gives 1000 more received bytes; the final sent total of 60 is below the 65 already
  // counted and adds nothing.
  EXPECT_EQ(m.direct_bytes(), 1260u);
  const auto c = count();
  EXPECT_EQ(c.direct_received, 1200u);
  EXPECT_EQ(c.direct_sent, 60u);
  EXPECT_EQ(c.relayed_received, 15u);
  EXPECT_EQ(c.relayed_sent, 5u);
  std::move(m).finish();
  // With 1280 bytes the session is too small for the shares to matter, so the last selected path,
  // a direct one, decides.
  EXPECT_EQ(count().sessions_direct, 1u);
}

TEST_F(MeterTest, SmallRelaySessionCountsRelayed) {
  Meter m(ledger, clock, device(7));
  // Together 16383 bytes, one short of the limit, so the selection decides.
  m.sample(PathsNow{{path(4, true, 16000, 383)}, 4});
  std::move(m).finish();
  EXPECT_EQ(count().sessions_relayed, 1u);
  Meter quiet(ledger, clock, device(7));
  // The same bytes with nothing selected: a meter that has not seen a selected path counts as
  // direct.
  quiet.sample(PathsNow{{path(4, true, 16000, 383)}, std::nullopt});
  std::move(quiet).finish();
  EXPECT_EQ(count().sessions_direct, 1u);
}

TEST_F(MeterTest, TaskTicksEveryThreeSecondsAndEndsOnClose) {
  auto link = std::make_shared<ScriptedLink>();
  link->live->paths = {path(1, true, 1000, 0)};
  link->live->selected = 1;
  meter_connection(loop.ex(), link, device(7), ledger, clock);
  // The contact is recorded by meter_connection itself, before the loop has run the task.
  EXPECT_EQ(ledger.last_contact(device(7)), clock->wall_ms());
  loop.drain();
  EXPECT_EQ(link->samples, 1) << "the first tick is due at once";
  EXPECT_EQ(count().relayed_received, 1000u);

  // Readings are running totals, so the next tick adds 2000 to the 1000 already counted.
  link->live->paths[0].received = 3000;
  clock->advance(2999ms);
  loop.drain();
  EXPECT_EQ(link->samples, 1);
  clock->advance(1ms);
  loop.drain();
  EXPECT_EQ(link->samples, 2);
  EXPECT_EQ(count().relayed_received, 3000u);

  // A late tick: one sample, and the next a full period after it.
  clock->advance(10s);
  loop.drain();
  EXPECT_EQ(link->samples, 3);
  // The late tick came at 13 s, so the next is due at 16 s; ticks held to the old three-second
  // grid would have come at 15 s already.
  clock->advance(2999ms);
  loop.drain();
  EXPECT_EQ(link->samples, 3);

  // Any event other than a close samples at once; a closed path is accounted.
  link->live->paths.push_back(path(2, false, 0, 0));
  // Decides where the unexplained rest goes at the close below.
  link->live->selected = 2;
  link->event(PathNote{.closed = false, .path = path(2, false, 0, 0)});
  loop.drain();
  EXPECT_EQ(link->samples, 4);
  // Adds 17000 received and 100 sent to the relayed side, the part beyond the last sample.
  link->event(PathNote{.closed = true, .path = path(1, true, 20000, 100)});
  loop.drain();
  EXPECT_EQ(count().relayed_received, 20000u);
  EXPECT_FALSE(count().direct_received);

  // Close: a path-closed event that is waiting is taken first, then the rest.
  link->event(PathNote{.closed = true, .path = path(2, false, 20000, 0)});
  // The closed paths explain 40000 of the 46500 received bytes; the other 6500 go to the selected
  // direct side and make 26500. Whichever of the event and the close the task sees first, the path
  // is accounted before the rest.
  link->close(ByteTotals{.received = 46500, .sent = 100});
  // With the live reading gone, the close message is the one source left for the final totals.
  link->live.reset();
  loop.drain();
  const auto c = count();
  EXPECT_EQ(c.direct_received, 26500u);
  EXPECT_EQ(c.relayed_received + c.relayed_sent, 20100u);
  // Each side is above 16384 bytes and far above a twentieth of the 46600 in total.
  EXPECT_EQ(c.sessions_mixed, 1u) << "26500 direct and 20100 relayed";
  EXPECT_EQ(c.sessions_direct + c.sessions_relayed, 0u);
  EXPECT_EQ(link.use_count(), 1) << "the task has ended";
}

TEST_F(MeterTest, TaskEndsWhenTheConnectionIsGone) {
  auto link = std::make_shared<ScriptedLink>();
  link->live->paths = {path(1, false, 500, 500)};
  link->live_totals = ByteTotals{.received = 800, .sent = 500};
  meter_connection(loop.ex(), link, device(7), ledger, clock);
  loop.drain();
  // The event stream ends while the connection still lives: one last sample
  // and the rest from the live totals.
  link->live->paths[0].received = 600;
  link->events_tx.reset();
  loop.drain();
  // 600 from the last sample and 200 that just the connection's totals showed.
  EXPECT_EQ(count().direct_received, 800u);
  EXPECT_EQ(count().sessions_direct, 1u);
  // No close was sent here, so this also shows that forward_close, which holds the link too, does
  // not outlive the meter task.
  EXPECT_EQ(link.use_count(), 1);

  // Gone at the next tick: nothing more is read, the session still counts.
  auto gone = std::make_shared<ScriptedLink>();
  meter_connection(loop.ex(), gone, device(7), ledger, clock);
  loop.drain();
  // Taken away after the first sample, so the task finds out at its next tick, three seconds
  // later.
  gone->live.reset();
  clock->advance(3s);
  loop.drain();
  // A session without a single byte is still counted, and as direct because no relay was ever
  // selected.
  EXPECT_EQ(count().sessions_direct, 2u);
  EXPECT_EQ(gone.use_count(), 1);
}

}  // namespace
}  // namespace qor_net::pathcount
