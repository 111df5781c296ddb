// The meter on a real QUIC connection between two endpoints on 127.0.0.1.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "qor/net/pathcount/quic_link.hpp"
#include "qor/quic/quic.hpp"
#include "support.hpp"

namespace qor_net::pathcount {
namespace {

namespace asio = boost::asio;
using testing::device;
constexpr const char* kAlpn = "qor/test/1";

// Gives each n a repeatable key of its own: the bytes count up from 31 for n = 1 and from 62 for n
// = 2, and the cast keeps the low eight bits.
qor_quic::SecretKey key(std::uint8_t n) {
  qor_quic::SecretKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(n * 31 + i);
  return k;
}

TEST(MeterQuic, CountsOneDirectSessionWithTheConnectionsBytes) {
  asio::io_context ioc;
  auto clock = qor_clock::SystemClock::shared();
  auto bind = [&](std::uint8_t n, std::vector<std::string> alpns) {
    qor_quic::EndpointConfig c;
    c.secret_key = key(n);
    c.alpns = std::move(alpns);
    // Port 0 lets the system pick a free port; the client learns it from local_addrs().
    c.ipv4 = qor_quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    c.clock = clock;
    auto e = qor_quic::Endpoint::bind(ioc.get_executor(), std::move(c));
    EXPECT_TRUE(e);
    return std::move(*e);
  };
  std::optional<qor_quic::Endpoint> server(bind(1, {kAlpn}));
  std::optional<qor_quic::Endpoint> client(bind(2, {}));
  PathLedger ledger;
  // Just a label for the ledger entry; it is not derived from the server's key or id.
  const DeviceId peer = device(9);
  std::optional<qor_quic::ConnectionStats> final_stats;
  bool done = false;

  auto body = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // Accepting and dialling have to run at the same time, as each needs the other side to make
    // progress.
    auto [in, dial] =
        co_await (server->accept() && client->connect(server->id(), server->local_addrs(), kAlpn));
    if (!in || !dial) {
      ADD_FAILURE() << "connect failed";
      co_return;
    }
    auto acc = co_await in->handshake();
    if (!acc) {
      ADD_FAILURE() << "handshake failed";
      co_return;
    }
    qor_quic::Connection conn = std::move(*dial);
    qor_quic::Connection other = std::move(acc->connection);
    // The ledger is copied in, but the copy shares its state, so the counts show up in the test's
    // own object. Metering starts after the handshake; bytes sent before are still included,
    // because a path's first reading counts from zero.
    meter_connection(ioc.get_executor(), conn, peer, ledger, clock);

    std::vector<std::uint8_t> data(1 << 20, 0x5a);
    auto out = co_await conn.open_bi();
    if (!out) {
      ADD_FAILURE() << "open_bi";
      co_return;
    }
    // Sending and receiving run together, since QUIC flow control may stop a writer whose peer is
    // not reading.
    auto sending = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await out->send.write_all(data));
      EXPECT_TRUE(out->send.finish());
    };
    // The peer sees the stream only once data arrives on it.
    auto receiving = [&]() -> asio::awaitable<std::size_t> {
      auto peer_in = co_await other.accept_bi();
      if (!peer_in) co_return 0;
      std::vector<std::uint8_t> buf(64 * 1024);
      std::size_t total = 0;
      for (;;) {
        auto n = co_await peer_in->recv.read_some(buf);
        // An error and the end of the stream both end the loop; the size check afterwards tells a
        // short transfer from a full one.
        if (!n || !*n) co_return total;
        total += **n;
      }
    };
    const std::size_t got = co_await (sending() && receiving());
    EXPECT_EQ(got, data.size());
    conn.close(0, "done");
    // The statistics at close are the reference that the ledger must match to the byte.
    final_stats = (co_await conn.closed()).stats;
    done = true;
  };
  // The coroutine reaches its captures through body, so that lambda must stay alive until the
  // coroutine has ended.
  asio::co_spawn(ioc, body(), asio::detached);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // done is set by the test's coroutine, while the meter task books its session on its own and
  // perhaps later, so the loop waits for both. Each step lasts at most 50 ms, which lets the
  // 60-second limit be noticed when nothing happens.
  while (std::chrono::steady_clock::now() < until) {
    ioc.run_one_for(std::chrono::milliseconds(50));
    if (done && ledger.days().size() == 1 && ledger.days().begin()->second.sessions_direct == 1)
      break;
  }
  ASSERT_TRUE(done);
  ASSERT_TRUE(final_stats);
  const auto days = ledger.days();
  ASSERT_EQ(days.size(), 1u);
  const DayCount c = days.begin()->second;
  EXPECT_EQ(c.sessions_direct, 1u);
  EXPECT_EQ(c.sessions_relayed + c.sessions_mixed, 0u);
  // Exact equality needs the remainder from account_rest as well as the path samples.
  EXPECT_EQ(c.direct_received, final_stats->bytes_received);
  EXPECT_EQ(c.direct_sent, final_stats->bytes_sent);
  // The payload alone is 1048576 bytes; protocol overhead comes on top.
  EXPECT_GE(c.direct_sent, 1u << 20);
  EXPECT_EQ(c.relayed_received + c.relayed_sent, 0u);
  server.reset();
  client.reset();
  // An io_context that ran out of work is stopped and would run nothing more. After the restart, a
  // few polls let handlers left by the closed endpoints finish while the objects they use still
  // exist.
  ioc.restart();
  for (int i = 0; i < 10 && ioc.poll() > 0; ++i) {
  }
}

}  // namespace
}  // namespace qor_net::pathcount
