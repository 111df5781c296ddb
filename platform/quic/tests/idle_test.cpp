// Time on the test clock: keep-alives keep a quiet connection open, the idle
// time-out closes one whose peer fell silent, and a handshake that never
// finishes is given up. Hostile datagrams change nothing.

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quic_support.hpp"

namespace qor_quic::testing {
namespace idle_test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
constexpr const char* kAlpn = "qor/test/1";

// A UDP relay between one dialler and one acceptor, which can be told to
// drop what goes either way.
class Relay {
 public:
  Relay(asio::io_context& ioc, SocketAddr target)
      : sock_(ioc, SocketAddr(asio::ip::make_address("127.0.0.1"), 0)), target_(target) {
    receive();
  }
  SocketAddr addr() const { return sock_.local_endpoint(); }
  bool drop_to_target = false;
  bool drop_to_dialler = false;

 private:
  void receive() {
    sock_.async_receive_from(asio::buffer(buf_), from_,
                             [this](boost::system::error_code ec, std::size_t n) {
                               if (ec) return;
                               if (from_ == target_) {
                                 if (!drop_to_dialler && dialler_)
                                   sock_.send_to(asio::buffer(buf_.data(), n), *dialler_, 0, ec);
                               } else {
                                 dialler_ = from_;
                                 if (!drop_to_target)
                                   sock_.send_to(asio::buffer(buf_.data(), n), target_, 0, ec);
                               }
                               receive();
                             });
  }
  asio::ip::udp::socket sock_;
  SocketAddr target_;
  SocketAddr from_;
  std::optional<SocketAddr> dialler_;
  std::array<std::uint8_t, 2048> buf_{};
};

class IdleTest : public QuicFixture {
 protected:
  void SetUp() override { use_manual_clock(); }
  void TearDown() override {
    conns.clear();
    relay.reset();
    server.reset();
    client.reset();
    QuicFixture::TearDown();
  }

  // Binds both endpoints and connects, through a relay when asked.
  void connect(bool keep_alive, bool via_relay) {
    auto sc = config(1, {kAlpn});
    auto cc = config(2, {});
    if (!keep_alive) {
      sc.transport.keep_alive = 0ms;
      cc.transport.keep_alive = 0ms;
    }
    server.emplace(bind(sc));
    client.emplace(bind(cc));
    SocketAddr target = server->local_addrs().front();
    if (via_relay) {
      relay.emplace(ioc, target);
      target = relay->addr();
    }
    run([&]() -> Task<void> {
      std::vector<SocketAddr> addrs{target};
      auto [in, dial] = co_await (server->accept() && client->connect(server->id(), addrs, kAlpn));
      CO_ASSERT_OK(dial);
      CO_ASSERT_TRUE(in.has_value());
      auto acc = co_await in->handshake();
      CO_ASSERT_OK(acc);
      conns.push_back(std::move(*dial));
      conns.push_back(std::move(acc->connection));
    });
    ASSERT_EQ(conns.size(), 2u);
    settle();
  }

  bool both_open() const { return !conns[0].close_reason() && !conns[1].close_reason(); }

  std::optional<Endpoint> server;
  std::optional<Endpoint> client;
  std::optional<Relay> relay;
  std::vector<Connection> conns;
};

TEST_F(IdleTest, KeepAlivesKeepAQuietConnectionOpen) {
  connect(true, false);
  for (int s = 0; s < 180; ++s) advance(1s);
  EXPECT_TRUE(both_open());
  EXPECT_GT(conns[0].stats().datagrams_sent, 20u) << "no keep-alives were sent";
}

TEST_F(IdleTest, WithoutKeepAlivesAQuietConnectionTimesOut) {
  connect(false, false);
  for (int s = 0; s < 59; ++s) advance(1s);
  EXPECT_TRUE(both_open());
  for (int s = 0; s < 3; ++s) advance(1s);
  auto r = conns[0].close_reason();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, CloseKind::idle_timeout);
  EXPECT_EQ(r->text(), "the connection timed out");
}

TEST_F(IdleTest, ASilentPeerIsClosedByTheIdleTimeout) {
  connect(true, true);
  relay->drop_to_target = true;
  relay->drop_to_dialler = true;
  // The dialler keeps sending keep-alives that are never answered.
  for (int s = 0; s < 59; ++s) advance(1s);
  EXPECT_FALSE(conns[0].close_reason().has_value()) << "closed before the idle time-out";
  for (int s = 0; s < 8; ++s) advance(1s);
  auto r = conns[0].close_reason();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, CloseKind::idle_timeout);
  auto theirs = conns[1].close_reason();
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(theirs->kind, CloseKind::idle_timeout);
}

TEST_F(IdleTest, AHandshakeThatNeverFinishesIsGivenUpAndCleanedUp) {
  auto sc = config(1, {kAlpn});
  server.emplace(bind(sc));
  client.emplace(bind(config(2, {})));
  relay.emplace(ioc, server->local_addrs().front());
  relay->drop_to_dialler = true;  // the acceptor's answers never arrive
  std::optional<Incoming> in;
  std::optional<std::expected<Connection, Error>> dialled;
  std::optional<std::expected<Accepted, Error>> accepted;
  // Both sides wait; then time passes on the test clock.
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        std::vector<SocketAddr> addrs{relay->addr()};
        dialled = co_await client->connect(server->id(), addrs, kAlpn);
      },
      asio::detached);
  settle();
  run([&]() -> Task<void> {
    in = co_await server->accept();
    CO_ASSERT_TRUE(in.has_value());
  });
  asio::co_spawn(
      ioc, [&]() -> Task<void> { accepted = co_await in->handshake(); }, asio::detached);
  settle();
  EXPECT_FALSE(dialled.has_value());
  EXPECT_FALSE(accepted.has_value());
  for (int s = 0; s < 70 && !(dialled && accepted); ++s) advance(1s);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_FALSE(accepted->has_value());
  ASSERT_TRUE(dialled.has_value());
  EXPECT_FALSE(dialled->has_value());
  EXPECT_EQ(dialled->error().code(), "connect_failed");
}

TEST_F(IdleTest, AHandshakeRacedAgainstATimeLimitIsCancelledAndCleanedUp) {
  server.emplace(bind(config(1, {kAlpn})));
  client.emplace(bind(config(2, {})));
  relay.emplace(ioc, server->local_addrs().front());
  relay->drop_to_dialler = true;
  std::optional<std::expected<Connection, Error>> dialled;
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        std::vector<SocketAddr> addrs{relay->addr()};
        dialled = co_await client->connect(server->id(), addrs, kAlpn);
      },
      asio::detached);
  settle();
  run([&]() -> Task<void> {
    auto in = co_await server->accept();
    CO_ASSERT_TRUE(in.has_value());
    auto limit = [&]() -> Task<void> {
      auto deadline = manual->monotonic().saturating_add(std::chrono::seconds(10));
      while (manual->monotonic() < deadline) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
      }
    };
    auto r = co_await (in->handshake() || limit());
    EXPECT_EQ(r.index(), 1u) << "the handshake finished without answers";
    // Dropping `in` here abandons the handshake.
  });
  // The dialler never hears back and gives up on its own.
  for (int s = 0; s < 70 && !dialled; ++s) advance(1s);
  ASSERT_TRUE(dialled.has_value());
  EXPECT_FALSE(dialled->has_value());
}

TEST_F(IdleTest, AnAbandonedHandshakeIsEndedByTheLayer) {
  server.emplace(bind(config(1, {kAlpn})));
  client.emplace(bind(config(2, {})));
  run([&]() -> Task<void> {
    std::vector<SocketAddr> addrs = server->local_addrs();
    auto dial = [&]() -> Task<std::expected<Connection, Error>> {
      co_return co_await client->connect(server->id(), addrs, kAlpn);
    };
    auto refuse = [&]() -> Task<void> {
      auto in = co_await server->accept();
      CO_ASSERT_TRUE(in.has_value());
      // Dropped without a handshake: the layer ends it.
    };
    auto r = co_await (dial() && refuse());
    CO_ASSERT_TRUE(!r.has_value());
  });
}

TEST_F(IdleTest, HostileDatagramsChangeNothing) {
  server.emplace(bind(config(1, {kAlpn})));
  client.emplace(bind(config(2, {})));
  asio::ip::udp::socket raw(ioc, SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  SocketAddr target = server->local_addrs().front();
  std::size_t sizes[] = {0, 1, 5, 20, 21, 22, 100, 1199, 1200, 1252, 1500, 2000, 4000};
  for (int round = 0; round < 20; ++round) {
    for (std::size_t n : sizes) {
      auto junk = pattern(n, static_cast<std::uint8_t>(round * 13 + n));
      if (n > 0 && round % 2 == 0) junk[0] = 0xc0;  // a long header
      if (n > 5 && round % 4 == 0) {                // and version 1, as a client's Initial
        junk[1] = 0;
        junk[2] = 0;
        junk[3] = 0;
        junk[4] = 1;
        junk[5] = 8;  // destination id length
      }
      raw.send_to(asio::buffer(junk), target);
    }
    settle();
  }
  // Time passes; whatever was started from junk ends.
  for (int s = 0; s < 70; ++s) advance(1s);
  run([&]() -> Task<void> {
    std::vector<SocketAddr> addrs{target};
    auto [in, dial] = co_await (server->accept() && client->connect(server->id(), addrs, kAlpn));
    CO_ASSERT_OK(dial);
    CO_ASSERT_TRUE(in.has_value());
    auto acc = co_await in->handshake();
    CO_ASSERT_OK(acc);
    EXPECT_EQ(acc->peer, client->id());
  });
}

}  // namespace
}  // namespace idle_test
}  // namespace qor_quic::testing
