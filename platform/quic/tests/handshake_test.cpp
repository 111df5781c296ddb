// Binding, the handshake with raw Ed25519 keys, identity and protocol checks,
// and a first stream echoed both ways.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cerrno>

#include "quic_support.hpp"

namespace qor_quic::testing {
namespace handshake_test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
constexpr const char* kAlpn = "qor/test/1";

class HandshakeTest : public QuicFixture, public ::testing::WithParamInterface<bool> {};

// Reads until the end of the stream.
Task<std::expected<std::vector<std::uint8_t>, Error>> read_all(RecvStream& r) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (!*n) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
  }
}

TEST_P(HandshakeTest, HandshakeAlpnIdentitiesAndOneEchoedStream) {
  const bool v6 = GetParam();
  auto server = bind(config(1, {"qor/other/1", kAlpn}, v6));
  auto client = bind(config(2, {}, v6));
  SocketAddr target = server.local_addrs().back();
  ASSERT_EQ(target.address().is_v6(), v6);

  run([&]() -> Task<void> {
    auto serve = [&]() -> Task<void> {
      auto in = co_await server.accept();
      CO_ASSERT_TRUE(in.has_value());
      auto acc = co_await in->handshake();
      CO_ASSERT_OK(acc);
      EXPECT_EQ(acc->alpn, kAlpn);
      EXPECT_EQ(acc->peer, client.id());
      EXPECT_EQ(acc->connection.peer(), client.id());
      EXPECT_FALSE(acc->connection.is_dialler());
      auto bi = co_await acc->connection.accept_bi();
      CO_ASSERT_OK(bi);
      auto got = co_await read_all(bi->recv);
      CO_ASSERT_OK(got);
      CO_ASSERT_OK(co_await bi->send.write_all(*got));
      CO_ASSERT_OK(bi->send.finish());
      // The echo was delivered whole, not stopped. The acceptor closes:
      // a dialler closing as soon as it has read the echo could do so
      // before its acknowledgement of the last bytes left, and a close
      // ends the connection at once, without waiting to acknowledge.
      auto st = co_await bi->send.stopped();
      CO_ASSERT_OK(st);
      EXPECT_FALSE(st->has_value());
      acc->connection.close(0, "done");
    };
    auto dial = [&]() -> Task<void> {
      std::vector<SocketAddr> addrs{target};
      auto conn = co_await client.connect(server.id(), addrs, kAlpn);
      CO_ASSERT_OK(conn);
      EXPECT_EQ(conn->alpn(), kAlpn);
      EXPECT_EQ(conn->peer(), server.id());
      EXPECT_TRUE(conn->is_dialler());
      auto bi = co_await conn->open_bi();
      CO_ASSERT_OK(bi);
      auto msg = pattern(100'000, 7);
      CO_ASSERT_OK(co_await bi->send.write_all(msg));
      // Before the finish: the acceptor closes once its echo is
      // acknowledged, which the stack does without waiting for this task,
      // and an ended connection has no paths.
      auto paths = conn->paths();
      CO_ASSERT_TRUE(paths.paths.size() == 1);
      EXPECT_EQ(paths.selected, paths.paths[0].id);
      EXPECT_EQ(std::get<SocketAddr>(paths.paths[0].remote), target);
      EXPECT_FALSE(paths.paths[0].is_relay());
      CO_ASSERT_OK(bi->send.finish());
      auto back = co_await read_all(bi->recv);
      CO_ASSERT_OK(back);
      EXPECT_EQ(*back, msg);
      auto closed = co_await conn->closed();
      EXPECT_EQ(closed.reason.kind, CloseKind::peer_application);
      EXPECT_EQ(closed.reason.code, 0u);
      EXPECT_EQ(closed.reason.reason, "done");
    };
    co_await (serve() && dial());
  });
}

INSTANTIATE_TEST_SUITE_P(Families, HandshakeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ipv6" : "ipv4"; });

class RefusalTest : public QuicFixture {};

TEST_F(RefusalTest, WrongKeyUnknownAlpnAndInvalidKeyAreRefused) {
  auto server = bind(config(1, {kAlpn}));
  auto client = bind(config(2, {}));
  auto stranger = public_key_of(key(3));
  SocketAddr target = server.local_addrs().front();

  run([&]() -> Task<void> {
    auto dial = [&]() -> Task<void> {
      std::vector<SocketAddr> addrs{target};
      auto wrong = co_await client.connect(stranger, addrs, kAlpn);
      CO_ASSERT_TRUE(!wrong.has_value());
      EXPECT_EQ(wrong.error().code(), "wrong_peer_key");

      auto alpn = co_await client.connect(server.id(), addrs, "qor/nothing/1");
      CO_ASSERT_TRUE(!alpn.has_value());
      EXPECT_EQ(alpn.error().code(), "alpn_refused") << alpn.error().message();

      DeviceId not_a_point;
      not_a_point.bytes.fill(0xff);
      auto bad = co_await client.connect(not_a_point, addrs, kAlpn);
      CO_ASSERT_TRUE(!bad.has_value());
      EXPECT_EQ(bad.error().code(), "invalid_key");

      std::vector<SocketAddr> empty;
      auto none = co_await client.connect(server.id(), empty, kAlpn);
      CO_ASSERT_TRUE(!none.has_value());
      EXPECT_EQ(none.error().code(), "no_address");
    };
    // Nobody takes the failed handshakes at the acceptor: it completes or
    // refuses them on its own.
    co_await dial();
  });
}

TEST_F(RefusalTest, AnEndpointWithoutProtocolsAcceptsNone) {
  auto server = bind(config(1, {}));
  auto client = bind(config(2, {}));
  run([&]() -> Task<void> {
    auto r = co_await client.connect(server.id(), server.local_addrs(), kAlpn);
    CO_ASSERT_TRUE(!r.has_value());
    EXPECT_EQ(r.error().code(), "alpn_refused");
  });
}

TEST_F(RefusalTest, DialTriesTheNextAddressWhenTheFirstIsSilent) {
  auto server = bind(config(1, {kAlpn}));
  auto client = bind(config(2, {}));
  // A bound socket that never answers stands for an unreachable address.
  asio::ip::udp::socket silent(ioc, SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  run([&]() -> Task<void> {
    auto serve = [&]() -> Task<void> {
      auto in = co_await server.accept();
      CO_ASSERT_TRUE(in.has_value());
      auto acc = co_await in->handshake();
      CO_ASSERT_OK(acc);
      co_await acc->connection.closed();
    };
    auto dial = [&]() -> Task<void> {
      std::vector<SocketAddr> addrs{silent.local_endpoint(), server.local_addrs()[0]};
      auto conn = co_await client.connect(server.id(), addrs, kAlpn);
      CO_ASSERT_OK(conn);
      EXPECT_EQ(std::get<SocketAddr>(conn->paths().paths.at(0).remote), server.local_addrs()[0]);
      conn->close(0, {});
    };
    co_await (serve() && dial());
  });
}

TEST_F(RefusalTest, APortInUseIsRefusedWithTheOsErrorAndTheNextPortWorks) {
  auto first = bind(config(1, {kAlpn}));
  auto taken = first.local_addrs().front();
  auto c = config(2, {kAlpn});
  c.ipv4 = taken;
  auto refused = Endpoint::bind(ioc.get_executor(), c);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "bind_failed");
  ASSERT_TRUE(refused.error().os_error().has_value());
  EXPECT_EQ(refused.error().os_error()->value(), EADDRINUSE);
  EXPECT_NE(refused.error().message().find("address already in use"), std::string::npos)
      << refused.error().message();

  // The next free port binds (a neighbour may be taken by another test).
  bool bound = false;
  for (unsigned port = taken.port() + 1u; port < taken.port() + 50u && port < 65536u && !bound;
       ++port) {
    c.ipv4.port(static_cast<unsigned short>(port));
    auto e = Endpoint::bind(ioc.get_executor(), c);
    if (e) {
      bound = true;
      EXPECT_EQ(e->local_addrs().front().port(), port);
    } else {
      EXPECT_EQ(e.error().code(), "bind_failed");
    }
  }
  EXPECT_TRUE(bound);

  auto wrong_family = config(3, {});
  wrong_family.ipv4 = loopback(true);
  auto r = Endpoint::bind(ioc.get_executor(), wrong_family);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "invalid_address");
}

TEST_F(RefusalTest, ClosedEndpointAcceptsAndDialsNothing) {
  auto server = bind(config(1, {kAlpn}));
  auto id = server.id();
  run([&]() -> Task<void> {
    server.close();
    EXPECT_TRUE(server.is_closed());
    auto in = co_await server.accept();
    EXPECT_FALSE(in.has_value());
    std::vector<SocketAddr> addrs{loopback()};
    auto c = co_await server.connect(id, addrs, kAlpn);
    CO_ASSERT_TRUE(!c.has_value());
    EXPECT_EQ(c.error().code(), "endpoint_closed");
  });
}

TEST_F(RefusalTest, AnEndpointOnAnyAddressKnowsItsInterfaceAddresses) {
  auto c = config(1, {kAlpn});
  c.ipv4 = SocketAddr(asio::ip::address_v4::any(), 0);
  auto e = bind(c);
  auto port = e.local_addrs().front().port();
  auto known = e.known_addrs();
  EXPECT_NE(
      std::find(known.begin(), known.end(), SocketAddr(asio::ip::make_address("127.0.0.1"), port)),
      known.end());
  for (const auto& a : known) {
    EXPECT_EQ(a.port(), port);
    EXPECT_FALSE(a.address().is_unspecified());
  }
}

TEST(Keys, PublicKeyAndValidity) {
  auto id = public_key_of(key(1));
  EXPECT_TRUE(is_valid_device_id(id));
  EXPECT_NE(id, public_key_of(key(2)));
  DeviceId zero{};
  EXPECT_FALSE(is_valid_device_id(zero));
}

}  // namespace
}  // namespace handshake_test
}  // namespace qor_quic::testing
