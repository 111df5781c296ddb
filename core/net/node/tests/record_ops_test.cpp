// The node's record sync between real nodes of one family on 127.0.0.1,
// in one process, everything on the family's manual clock (the QUIC layer
// too: time moves only in steps the test takes, each followed by a pump,
// so keep-alives go out as they would).

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "qor/async/task.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/testkit/log_capture.hpp"

namespace qor_net::node::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = qor_async::asio;
using testfamily::TestFamily;

NetConfig loopback(std::string name, bool announce = true) {
  NetConfig c = NetConfig::computer(1, std::move(name));
  c.ipv4 = {127, 0, 0, 1};
  c.port = 0;
  c.ipv6 = false;
  c.announce = announce;
  return c;
}

struct RecordOps : ::testing::Test {
  asio::io_context ioc;
  TestFamily f;
  std::shared_ptr<qor_clock::ManualClock> clock = f.clock;
  qor_testkit::LogCapture& log = qor_testkit::LogCapture::get("qor_net::");
  std::vector<Node> nodes;
  // Time given to a task that waits on the clock while the test waits for
  // it to end; zero keeps the clock still.
  std::chrono::milliseconds tick{10};

  const DeviceId home = TestFamily::id(f.home);
  const DeviceId mirror = TestFamily::id(f.mirror);
  const DeviceId viewer = TestFamily::id(f.viewer);
  const DeviceId phone = TestFamily::id(f.phone);

  RecordOps() { log.clear(); }
  ~RecordOps() override {
    for (auto& n : nodes) {
      auto h = qor_async::spawn(ioc.get_executor(), n.shutdown_within(3s));
      for (int i = 0; i < 400 && !h.is_finished(); ++i) {
        clock->advance(10ms);
        pump(2ms);
      }
    }
    nodes.clear();
    pump(50ms);
  }

  void pump(std::chrono::milliseconds d = 20ms) {
    if (ioc.stopped()) ioc.restart();
    ioc.run_for(d);
  }
  template <class T>
  T finish(qor_async::JoinHandle<T>& h, std::chrono::seconds real_limit = 60s) {
    if (ioc.stopped()) ioc.restart();
    const auto until = std::chrono::steady_clock::now() + real_limit;
    while (!h.is_finished() && std::chrono::steady_clock::now() < until) {
      if (ioc.run_for(2ms) == 0 && tick > 0ms) clock->advance(tick);
    }
    if (!h.is_finished()) throw std::runtime_error("the task did not end");
    auto r = h.wait_blocking();
    if (!r) throw std::runtime_error("the task failed");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  template <class T>
  T run(asio::awaitable<T> body) {
    if (ioc.stopped()) ioc.restart();
    auto h = qor_async::spawn(ioc.get_executor(), std::move(body));
    return finish(h);
  }
  void advance(std::chrono::milliseconds d) {
    while (d > 0ms) {
      const auto s = std::min<std::chrono::milliseconds>(d, 1s);
      clock->advance(s);
      d -= s;
      pump(5ms);
    }
    pump(20ms);
  }

  Node start(const qor_crypto::device::SharedDeviceKeys& keys, shared::SharedRecord record,
             NetConfig config) {
    auto n = run(Node::start_with(std::move(config), {}, keys, std::move(record), clock));
    if (!n) throw std::runtime_error(n.error().message());
    nodes.push_back(*n);
    return *n;
  }
  static void knows(const Node& from, const Node& to) {
    for (const auto& a : to.bound_addrs()) {
      from.ctx()->addresses.learn(to.ctx()->device, endpoint::to_book(a), 2,
                                  from.ctx()->clock->wall_ms());
    }
  }
  // Whether the conversation with `peer` ended once the network had its
  // turn (a loaded machine is slow to carry the last messages).
  bool ends_for(const DeviceId& peer, std::size_t times = 1) {
    for (int i = 0; i < 2500 && ended_for(peer) < times; ++i) {
      if (ioc.run_for(2ms) == 0) clock->advance(1ms);
    }
    return ended_for(peer) == times;
  }
  // Whether the record holds the author's log up to `seq` once the network
  // had its turn.
  bool holds(const shared::SharedRecord& record, const DeviceId& author, std::uint64_t seq) {
    const auto size = [&] {
      return record.read([&](const auto& r) { return r.log(author).size(); });
    };
    for (int i = 0; i < 1000 && size() < seq; ++i) pump(10ms);
    return size() >= seq;
  }
  std::size_t ended_for(const DeviceId& peer) const {
    std::size_t n = 0;
    for (const auto& e : log.with_message("record exchange ended")) {
      if (e.fields.at("peer") == peer.short_text()) ++n;
    }
    return n;
  }
};

TEST_F(RecordOps, LiveZeroEndsTheConversationInOrder) {
  // The mirror's record lacks the home's last five entries.
  shared::SharedRecord mirror_record{f.record_for(mirror)};
  f.bulk(f.home, 5);
  shared::SharedRecord home_record{f.record_for(home)};
  auto h = start(f.home_keys, home_record, loopback("home"));
  auto m = start(f.mirror_keys, mirror_record, loopback("mirror"));
  knows(m, h);
  auto r = run(m.sync_record_with(home, 0ns));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->received.stored, 5u);
  EXPECT_TRUE(m.last_round().has_value());
  // The home's side saw a Bye: its live phase ended at once, by the peer.
  pump(200ms);
  EXPECT_EQ(ended_for(mirror), 1u);
  EXPECT_TRUE(log.with_message("record connection ended").empty());
  const auto digest = [](const shared::SharedRecord& r) {
    return r.read(
        [](const auto& rec) { return msg::summary_digest(recordsync::summary_logs(rec)); });
  };
  EXPECT_EQ(digest(mirror_record), digest(home_record));
}

TEST_F(RecordOps, ALivePeriodReturnsTheFirstReportAndGoesOn) {
  tick = 1ms;  // little time passes beside the live phases
  shared::SharedRecord home_record{f.record_for(home)};
  auto h = start(f.home_keys, home_record, loopback("home"));
  shared::SharedRecord mirror_record{f.record_for(mirror)};
  auto m = start(f.mirror_keys, mirror_record, loopback("mirror"));
  knows(m, h);
  auto r = run(m.sync_record_with(home, 10s));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->already_equal);
  // A home entry written now reaches the mirror through the open
  // conversation.
  auto written = home_record.append(f.home, TestFamily::bulk_items(1, 100), *clock);
  ASSERT_TRUE(written);
  for (int i = 0; i < 1000 && mirror_record.read([&](const auto& rec) {
         return rec.log(home).size();
       }) < written->back().seq();
       ++i) {
    pump(10ms);
  }
  EXPECT_EQ(mirror_record.read([&](const auto& rec) { return rec.log(home).size(); }),
            written->back().seq());
  // Ten seconds of silence end it (the mirror's side closes, after a
  // short wait for the home to take its Bye).
  advance(11s);
  EXPECT_TRUE(ends_for(mirror));
}

// A role round dials its Photo home with a live period every few minutes;
// one open conversation pushes every new entry, so a later round ends its
// own instead of leaving one more open.
TEST_F(RecordOps, ASecondLiveSyncLeavesTheFirstConversationToPush) {
  tick = 1ms;
  shared::SharedRecord home_record{f.record_for(home)};
  auto h = start(f.home_keys, home_record, loopback("home"));
  shared::SharedRecord mirror_record{f.record_for(mirror)};
  auto m = start(f.mirror_keys, mirror_record, loopback("mirror"));
  knows(m, h);
  ASSERT_TRUE(run(m.sync_record_with(home, 60s)));
  ASSERT_TRUE(run(m.sync_record_with(home, 60s)));
  EXPECT_TRUE(ends_for(mirror));
  EXPECT_TRUE(log.with_message("record connection ended").empty());

  auto first = home_record.append(f.home, TestFamily::bulk_items(1, 100), *clock);
  ASSERT_TRUE(first);
  EXPECT_TRUE(holds(mirror_record, home, first->back().seq()));

  // A minute of silence ends the first; the next sync leaves its own open.
  advance(61s);
  EXPECT_TRUE(ends_for(mirror, 2));
  ASSERT_TRUE(run(m.sync_record_with(home, 60s)));
  auto second = home_record.append(f.home, TestFamily::bulk_items(1, 200), *clock);
  ASSERT_TRUE(second);
  EXPECT_TRUE(holds(mirror_record, home, second->back().seq()));
  EXPECT_EQ(ended_for(mirror), 2u);
}

TEST_F(RecordOps, APeerRemovedDuringTheRoundGivesTheReportRemovedBeforeTheError) {
  // The viewer's record holds its own removal by the home; the mirror's
  // does not, and learns it in the round.
  shared::SharedRecord mirror_before{f.record_for(mirror)};
  f.write(f.home, {TestFamily::removal(viewer)});
  auto v = start(f.viewer_keys, shared::SharedRecord{f.record_for(viewer)}, loopback("viewer"));
  auto m = start(f.mirror_keys, mirror_before, loopback("mirror"));
  knows(m, v);
  auto r = run(m.sync_record_with(viewer, 0ns));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(mirror_before.read([&](const auto& rec) { return rec.state().removal(viewer); }));
  EXPECT_TRUE(m.last_round().has_value());

  // Now the viewer is removed before the next sync: the error comes back.
  auto again = run(m.sync_record_with(viewer, 0ns));
  ASSERT_FALSE(again);
}

TEST_F(RecordOps, CollectWithoutOtherComputersEndsAtOnce) {
  f.write(f.home, {TestFamily::removal(mirror), TestFamily::removal(viewer)});
  auto h = start(f.home_keys, shared::SharedRecord{f.record_for(home)}, loopback("home"));
  auto report = run(h.collect_from_computers_while(30s));
  EXPECT_EQ(report, collect::CollectReport{});
}

TEST_F(RecordOps, ASilentComputerIsNotReachedAndOneWithoutAddressFails) {
  auto h = start(f.home_keys, shared::SharedRecord{f.record_for(home)}, loopback("home"));
  // The mirror's address is a socket nobody answers on.
  asio::ip::udp::socket silent(ioc,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  h.ctx()->addresses.learn(mirror, endpoint::to_book(silent.local_endpoint()), 2, clock->wall_ms());
  auto c = qor_async::spawn(ioc.get_executor(), h.collect_from_computers_while(5s));
  advance(6s);
  auto report = finish(c);
  std::vector<DeviceId> both{mirror, viewer};
  std::ranges::sort(both, [](const auto& a, const auto& b) { return a.bytes < b.bytes; });
  EXPECT_EQ(report.computers, both);
  EXPECT_TRUE(report.reached.empty());
  EXPECT_EQ(report.not_reached, both);
  const auto late =
      log.with_message("collect before a root write: the computer did not finish in time");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].fields.at("peer"), mirror.short_text());
  EXPECT_EQ(late[0].fields.at("wait_ms"), "5000");
  const auto failed = log.with_message("collect before a root write: the computer was not reached");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields.at("peer"), viewer.short_text());
}

TEST_F(RecordOps, CollectReachesTheComputersThatAnswer) {
  f.bulk(f.mirror, 3);
  auto h = start(f.home_keys, shared::SharedRecord{f.record_for(home)}, loopback("home"));
  f.bulk(f.mirror, 4);
  auto m = start(f.mirror_keys, shared::SharedRecord{f.record_for(mirror)}, loopback("mirror"));
  knows(h, m);
  auto report = run(h.collect_from_computers_while(5s));
  EXPECT_EQ(report.reached, std::vector<DeviceId>{mirror});
  EXPECT_EQ(report.not_reached, std::vector<DeviceId>{viewer});
  EXPECT_EQ(report.entries, 4u);
}

TEST_F(RecordOps, TheAcceptorKeepsAComputerSixHundredSecondsAPhoneTen) {
  tick = 1ms;  // the two rounds at nearly the same moment
  shared::SharedRecord home_record{f.record_for(home)};
  auto h = start(f.home_keys, home_record, loopback("home"));
  auto peers = h.subscribe_peers();
  auto m = start(f.mirror_keys, shared::SharedRecord{f.record_for(mirror)}, loopback("mirror"));
  auto p =
      start(f.phone_keys, shared::SharedRecord{f.phone_record(phone)}, loopback("phone", false));
  knows(m, h);
  knows(p, h);
  // Both dial with a live period longer than the home's, so the home ends
  // each conversation.
  ASSERT_TRUE(run(m.sync_record_with(home, 3600s)));
  ASSERT_TRUE(run(p.sync_record_with(home, 3600s)));
  auto first = peers.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, mirror);
  EXPECT_FALSE(peers.try_recv());  // the phone is no computer

  advance(10s);
  EXPECT_TRUE(ends_for(phone));
  EXPECT_EQ(ended_for(mirror), 0u);
  advance(580s);
  EXPECT_EQ(ended_for(mirror), 0u);
  // The wait restarted at the phone's round, and the close waits a little
  // for the peer to take the Bye.
  advance(15s);
  EXPECT_TRUE(ends_for(mirror));
}

}  // namespace
}  // namespace qor_net::node::testing
