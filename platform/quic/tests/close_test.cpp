// Closing a connection: the peer's view of an application close, the close
// reason on each side, final statistics, path events, weak handles, and the
// close that follows the last handle.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "endpoint_access.hpp"
#include "quic_support.hpp"

namespace qor_quic::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

class CloseTest : public PairFixture {};

TEST_F(CloseTest, ApplicationCloseReachesThePeerWithCodeReasonAndFinalStatistics) {
  run([&]() -> Task<void> {
    auto p = co_await pair();
    CO_ASSERT_TRUE(p.has_value());
    auto& [c, s] = *p;
    auto events = s.path_events();

    // Some traffic first, and a read left waiting on the acceptor.
    auto bi = co_await c.open_bi();
    CO_ASSERT_OK(bi);
    auto data = pattern(200'000, 5);
    CO_ASSERT_OK(co_await bi->send.write_all(data));
    auto sb = co_await s.accept_bi();
    CO_ASSERT_OK(sb);
    std::vector<std::uint8_t> buf(data.size());
    auto got = co_await sb->recv.read_exact(buf);
    CO_ASSERT_OK(got);
    EXPECT_EQ(*got, data.size());

    auto pending = [&]() -> Task<void> {
      std::vector<std::uint8_t> more(16);
      auto r = co_await sb->recv.read_some(more);
      CO_ASSERT_TRUE(!r.has_value());
      EXPECT_EQ(r.error().code(), "connection_lost");
      CO_ASSERT_TRUE(r.error().close_reason().has_value());
      EXPECT_EQ(r.error().close_reason()->kind, CloseKind::peer_application);
      EXPECT_EQ(r.error().close_reason()->code, 12u);
    };
    auto closer = [&]() -> Task<void> {
      c.close(12, "device_removed");
      co_return;
    };
    co_await (pending() && closer());

    auto theirs = co_await s.closed();
    EXPECT_EQ(theirs.reason.kind, CloseKind::peer_application);
    EXPECT_EQ(theirs.reason.code, 12u);
    EXPECT_EQ(theirs.reason.reason, "device_removed");
    EXPECT_GE(theirs.stats.bytes_received, data.size());
    EXPECT_GT(theirs.stats.datagrams_received, 0u);
    EXPECT_EQ(s.close_reason(), std::optional<CloseReason>(theirs.reason));

    auto mine = co_await c.closed();
    EXPECT_EQ(mine.reason.kind, CloseKind::closed_here);
    EXPECT_EQ(mine.reason.code, 12u);
    EXPECT_GE(mine.stats.bytes_sent, data.size());
    EXPECT_EQ(mine.reason.text(), "the connection was closed here");
    EXPECT_EQ(theirs.reason.text(), "the peer closed the connection with code 12: device_removed");

    // Streams of a closed connection fail with the reason.
    auto late = co_await c.open_bi();
    CO_ASSERT_TRUE(!late.has_value());
    EXPECT_EQ(late.error().code(), "connection_lost");
    auto accept = co_await s.accept_bi();
    CO_ASSERT_TRUE(!accept.has_value());

    // The path events end with the closed path and its final statistics.
    auto e = co_await events.next();
    CO_ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, PathEventKind::closed);
    EXPECT_GT(e->path.stats.bytes_received, 0u);
    EXPECT_FALSE((co_await events.next()).has_value());
    EXPECT_TRUE(s.paths().paths.empty());
  });
}

TEST_F(CloseTest, WeakHandlesAndTheLastHandleClosing) {
  run([&]() -> Task<void> {
    auto p = co_await pair();
    CO_ASSERT_TRUE(p.has_value());
    auto weak = p->first.weak();
    auto theirs = p->second;
    EXPECT_TRUE(weak.upgrade().has_value());
    auto list = weak.upgrade()->paths();
    CO_ASSERT_TRUE(list.paths.size() == 1);
    EXPECT_EQ(list.selected, list.paths[0].id);

    // Dropping every handle of the dialler's side closes it with code 0.
    p.reset();
    auto closed = co_await theirs.closed();
    EXPECT_EQ(closed.reason.kind, CloseKind::peer_application);
    EXPECT_EQ(closed.reason.code, 0u);
    EXPECT_FALSE(weak.upgrade().has_value());
    EXPECT_FALSE((co_await weak.closed()).has_value());
  });
}

TEST_F(CloseTest, ACodeBeyondQuicRangeIsSentAsZero) {
  run([&]() -> Task<void> {
    auto p = co_await pair();
    CO_ASSERT_TRUE(p.has_value());
    auto& [c, s] = *p;
    c.close(std::uint64_t{1} << 62, "too big");
    auto theirs = co_await s.closed();
    EXPECT_EQ(theirs.reason.kind, CloseKind::peer_application);
    EXPECT_EQ(theirs.reason.code, 0u);
  });
}

TEST_F(CloseTest, CloseCodesOutOfRangeAndEndpointClose) {
  run([&]() -> Task<void> {
    auto p = co_await pair();
    CO_ASSERT_TRUE(p.has_value());
    auto& [c, s] = *p;
    auto weak = s.weak();
    auto notify = [&]() -> Task<void> {
      auto n = co_await weak.closed();
      CO_ASSERT_TRUE(n.has_value());
      EXPECT_EQ(n->reason.kind, CloseKind::closed_here);
    };
    auto close_endpoint = [&]() -> Task<void> {
      // Closing the endpoint ends its connections: here, and at the peer.
      server->close();
      co_return;
    };
    co_await (notify() && close_endpoint());
    auto other = co_await c.closed();
    EXPECT_EQ(other.reason.kind, CloseKind::peer_application);
    EXPECT_EQ(other.reason.code, 0u);
    auto none = co_await server->accept();
    EXPECT_FALSE(none.has_value());
  });
}

// On the test clock, which stands still while only datagrams move.
class StillClockCloseTest : public PairFixture {
 protected:
  void SetUp() override {
    use_manual_clock();
    PairFixture::SetUp();
  }
};

// Each end repeats its close to a peer that keeps talking; two ends that
// close at once must not answer each other's close without end (on a real
// clock, as fast as the link carries it for the whole closing period).
TEST_F(StillClockCloseTest, TwoEndsClosingAtOnceStopAnsweringEachOther) {
  std::optional<Connection> dialled;
  std::optional<Connection> accepted;
  run([&]() -> Task<void> {
    auto p = co_await pair();
    CO_ASSERT_TRUE(p.has_value());
    dialled.emplace(std::move(p->first));
    accepted.emplace(std::move(p->second));
  });
  std::size_t received = 0;
  const auto count = [&] {
    ++received;
    return false;
  };
  detail::EndpointAccess::set_receive_loss(*server, count);
  detail::EndpointAccess::set_receive_loss(*client, count);
  // Both closes leave before either end has read the other's.
  dialled->close(0, {});
  accepted->close(0, {});
  // A bounded number of handlers: a storm would never leave the queue empty.
  for (int i = 0, idle = 0; i < 5000 && idle < 100; ++i) idle = ioc.poll_one() > 0 ? 0 : idle + 1;
  EXPECT_GE(received, 2u);
  EXPECT_LE(received, 8u);
}

// A runtime that stops before the endpoints' closes ran: nothing runs them,
// yet the endpoints and the connections they still hold (one in its closing
// period, one open) must be freed. The leak checker fails the run if not.
class UnrunCloseTest : public PairFixture {
 protected:
  void TearDown() override {}
};

TEST_F(UnrunCloseTest, AnEndpointWhoseCloseNeverRunsIsStillFreed) {
  std::optional<Connection> left_open;
  run([&]() -> Task<void> {
    auto p = co_await pair();
    CO_ASSERT_TRUE(p.has_value());
    p->first.close(0, "");
    left_open = std::move(p->second);
  });
  client->close();
  server->close();
  client.reset();
  server.reset();
  left_open.reset();
  ioc.stop();
}

}  // namespace
}  // namespace qor_quic::testing
