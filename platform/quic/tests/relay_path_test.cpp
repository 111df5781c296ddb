// Endpoints that reach each other through the real relay server on
// loopback: the status of their links, connections carried by the relay
// while direct datagrams are lost, and dials that fail at once.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include <atomic>
#include <set>

#include "endpoint_access.hpp"
#include "qor/relay/server.hpp"
#include "qor/testkit/certificate.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "test_support.hpp"

namespace qor_quic::testing {
namespace {

using tcp = asio::ip::tcp;
using State = RelayStatus::State;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

constexpr const char* kAlpn = "qor/test/1";

class RelayPathTest : public QuicFixture {
 protected:
  void SetUp() override {
    if (!qor_testkit::have_tool("/usr/bin/openssl")) GTEST_SKIP() << "no openssl on this machine";
    ASSERT_EQ(qor_testkit::make_certificate(dir.path(), "relay", "IP:127.0.0.1"), "");
    auto id = qor_relay::ServerIdentity::load(dir.path() / "relay.pem", dir.path() / "relay.key");
    ASSERT_TRUE(id) << id.error().message;
    acceptor.emplace(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    url = *RelayUrl::parse(fmt::format("https://127.0.0.1:{}", acceptor->local_endpoint().port()));
    server = qor_relay::RelayServer::make(*id, qor_clock::SystemClock::shared(), {},
                                          [](const qor_relay::LinkEvent&) {});
    asio::co_spawn(ioc, server->serve(*acceptor), asio::detached);
  }
  void TearDown() override {
    endpoints.clear();
    if (server) server->stop();
    if (acceptor) acceptor->close();
    QuicFixture::TearDown();
  }

  Endpoint& endpoint(std::uint8_t key_no, std::vector<std::string> alpns = {}) {
    auto c = config(key_no, std::move(alpns));
    c.relay_anchors = dir.path() / "relay.pem";
    endpoints.push_back(bind(std::move(c)));
    return endpoints.back();
  }

  // Every datagram the endpoint's sockets would send or receive is lost:
  // only the relay carries its traffic.
  static void block_direct(Endpoint& e, std::shared_ptr<std::atomic<bool>> blocked) {
    detail::EndpointAccess::set_send_loss(e, [blocked] { return blocked->load(); });
    detail::EndpointAccess::set_receive_loss(e, [blocked] { return blocked->load(); });
  }

  void wait_for(Endpoint& e, State state) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      auto s = e.relay_status();
      if (!s.empty() && s.front().state == state) return;
      ioc.run_one_for(10ms);
    }
    ADD_FAILURE() << "the link did not become " << static_cast<int>(state);
  }

  qor_testkit::TempDir dir;
  std::optional<tcp::acceptor> acceptor;
  std::shared_ptr<qor_relay::RelayServer> server;
  RelayUrl url = *RelayUrl::parse("https://127.0.0.1");
  std::deque<Endpoint> endpoints;
};

TEST_F(RelayPathTest, TheStatusFollowsTheLink) {
  Endpoint& a = endpoint(1);
  auto watch = a.watch_relays();
  a.insert_relay(url);
  EXPECT_EQ(a.relay_status(), (RelayStatusList{{url, State::connecting, {}, {}}}));
  wait_for(a, State::connected);
  EXPECT_EQ(a.relay_status(), (RelayStatusList{{url, State::connected, {}, {}}}));
  EXPECT_TRUE(watch.has_changed());

  a.remove_relay(url);
  EXPECT_TRUE(a.relay_status().empty());
  EXPECT_TRUE(a.relays().empty());

  // A key off the relay's list: refused, with the relay's reason.
  server->set_allowed(std::set<qor_relay::PublicKey>{public_key_of(key(2)).bytes});
  a.insert_relay(url);
  wait_for(a, State::disconnected);
  const auto refused = a.relay_status().front();
  EXPECT_EQ(refused.refusal, "not_allowed");
  EXPECT_TRUE(refused.failure.has_value());

  Endpoint& b = endpoint(2);
  b.insert_relay(url);
  wait_for(b, State::connected);
}

TEST_F(RelayPathTest, AnUntrustedCertificateAndABadAnchorFileAreFailures) {
  // Without the anchors the relay's own certificate chains to nothing known.
  auto c = config(3, {});
  endpoints.push_back(bind(c));
  Endpoint& plain = endpoints.back();
  plain.insert_relay(url);
  wait_for(plain, State::disconnected);
  EXPECT_FALSE(plain.relay_status().front().refusal.has_value());

  c.relay_anchors = dir.path() / "missing.pem";
  endpoints.push_back(bind(c));
  Endpoint& missing = endpoints.back();
  missing.insert_relay(url);
  const auto s = missing.relay_status().front();
  EXPECT_EQ(s.state, State::disconnected);
  ASSERT_TRUE(s.failure.has_value());
  EXPECT_TRUE(s.failure->starts_with("the relay's certificate cannot be checked")) << *s.failure;
}

// B's address and the relay, with every direct datagram lost: the relayed
// attempt joins after a second and carries the connection.
TEST_F(RelayPathTest, ARelayedConnectionCarriesStreamsExactly) {
  Endpoint& a = endpoint(1);
  Endpoint& b = endpoint(2, {kAlpn});
  auto blocked = std::make_shared<std::atomic<bool>>(true);
  block_direct(a, blocked);
  block_direct(b, blocked);
  a.insert_relay(url);
  b.insert_relay(url);
  wait_for(a, State::connected);
  wait_for(b, State::connected);

  const auto data = pattern(2u << 20, 7);
  run([&]() -> Task<void> {
    auto [in, dial] = co_await (b.accept() && a.connect(b.id(), b.local_addrs(), kAlpn, url));
    CO_ASSERT_OK(dial);
    CO_ASSERT_TRUE(in.has_value());
    auto accepted = co_await in->handshake();
    CO_ASSERT_OK(accepted);
    EXPECT_EQ(accepted->peer, a.id());
    Connection& conn = *dial;

    const PathList paths = conn.paths();
    CO_ASSERT_TRUE(paths.paths.size() == 1u);
    const auto* relayed = std::get_if<RelayAddr>(&paths.paths[0].remote);
    CO_ASSERT_TRUE(relayed != nullptr);
    EXPECT_EQ(relayed->url, url.text());
    EXPECT_EQ(paths.selected, paths.paths[0].id);
    const PathList their = accepted->connection.paths();
    CO_ASSERT_TRUE(their.paths.size() == 1u);
    EXPECT_TRUE(their.paths[0].is_relay());

    // B echoes what A sends.
    auto echo = [](Connection c) -> Task<bool> {
      auto s = co_await c.accept_bi();
      if (!s) co_return false;
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = co_await s->recv.read_some(buf);
        if (!n) co_return false;
        if (!*n) break;
        if (!co_await s->send.write_all(std::span(buf.data(), **n))) co_return false;
      }
      co_return static_cast<bool>(s->send.finish());
    };
    auto send_and_read = [&](Connection c) -> Task<std::vector<std::uint8_t>> {
      std::vector<std::uint8_t> got;
      auto s = co_await c.open_bi();
      if (!s) co_return got;
      auto writer = [&]() -> Task<void> {
        (void)co_await s->send.write_all(data);
        (void)s->send.finish();
      };
      auto reader = [&]() -> Task<void> {
        std::vector<std::uint8_t> buf(64 * 1024);
        for (;;) {
          auto n = co_await s->recv.read_some(buf);
          if (!n || !*n) co_return;
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
        }
      };
      co_await (writer() && reader());
      co_return got;
    };
    auto [echoed, got] = co_await (echo(accepted->connection) && send_and_read(conn));
    EXPECT_TRUE(echoed);
    EXPECT_TRUE(got == data) << "echoed " << got.size() << " bytes";

    const ConnectionStats st = conn.stats();
    std::uint64_t sent = 0, received = 0;
    for (const auto& [id, p] : st.paths) {
      sent += p.bytes_sent;
      received += p.bytes_received;
    }
    EXPECT_EQ(sent, st.bytes_sent);
    EXPECT_EQ(received, st.bytes_received);
    EXPECT_GT(st.bytes_sent, data.size());
  });
}

// Only the relay to go by, and the device is not on it: the relay says so
// and the dial fails without waiting for any time-out (the clock never
// moves).
TEST_F(RelayPathTest, ADeviceNotOnTheRelayFailsTheDialAtOnce) {
  manual = qor_clock::ManualClock::shared();
  clock = manual;
  Endpoint& a = endpoint(1);
  a.insert_relay(url);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (a.relay_status().front().state != State::connected &&
         std::chrono::steady_clock::now() < until) {
    ioc.run_one_for(10ms);
  }
  ASSERT_EQ(a.relay_status().front().state, State::connected);
  const DeviceId absent = public_key_of(key(9));
  std::optional<std::expected<Connection, Error>> result;
  std::optional<RelayUrl> through = url;
  // Named, not a temporary: the coroutine reads its captures after this
  // statement.
  auto dial = [&]() -> Task<void> { result = co_await a.connect(absent, {}, kAlpn, *through); };
  asio::co_spawn(ioc, dial(), asio::detached);
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!result && std::chrono::steady_clock::now() < limit) ioc.run_one_for(10ms);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind(), ErrorKind::connect_failed);
  EXPECT_NE(result->error().message().find("no link to the relay"), std::string::npos)
      << result->error().message();

  // A relay this endpoint has no link to cannot carry a dial either.
  through = *RelayUrl::parse("https://127.0.0.2:1");
  result.reset();
  asio::co_spawn(ioc, dial(), asio::detached);
  while (!result && std::chrono::steady_clock::now() < limit) ioc.run_one_for(10ms);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_NE(result->error().message().find("has no link to the relay https://127.0.0.2:1/"),
            std::string::npos)
      << result->error().message();
}

}  // namespace
}  // namespace qor_quic::testing
