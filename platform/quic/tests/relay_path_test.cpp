// Endpoints that reach each other through the real relay server on
// loopback: the status of their links, connections carried by the relay
// while direct datagrams are lost, and dials that fail at once.

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <map>
#include <set>

#include "endpoint_access.hpp"
#include "qor/async/notify.hpp"
#include "qor/relay/frames.hpp"
#include "qor/relay/proof.hpp"
#include "qor/relay/server.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/certificate.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/ports.hpp"
#include "qor/testkit/process.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "quic_support.hpp"

namespace qor_quic::testing {
namespace {

using tcp = asio::ip::tcp;
using State = RelayStatus::State;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

constexpr const char* kAlpn = "qor/test/1";

// A relay of the test's own, on the test's thread: it admits any proof,
// forwards packets by key, and keeps every packet it forwards. Told so, it
// hands the packets meant for one key to another device, and passes that
// device's answers off as the first key's.
class StandInRelay {
 public:
  using Key = qor_relay::PublicKey;

  StandInRelay(asio::io_context& ioc, std::shared_ptr<const qor_relay::ServerIdentity> identity)
      : acceptor_(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        identity_(std::move(identity)) {
    asio::co_spawn(ioc, serve(), asio::detached);
  }
  ~StandInRelay() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& [key, link] : links_) link->stream->close();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Packets for `to` go to `instead`, whose packets arrive as from `to`.
  void misdirect(const DeviceId& to, const DeviceId& instead) {
    to_ = to.bytes;
    instead_ = instead.bytes;
  }
  const std::vector<std::uint8_t>& forwarded() const { return forwarded_; }

 private:
  struct Link {
    std::unique_ptr<qor_relay::TlsStream> stream;
    std::deque<std::vector<std::uint8_t>> queue;
    qor_async::Notify wake;
  };

  asio::awaitable<void> serve() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), run(std::move(socket)), asio::detached);
    }
  }
  void queue(Link& link, const qor_relay::Frame& frame) {
    link.queue.push_back(*qor_relay::encode(frame));
    link.wake.notify_one();
  }
  static asio::awaitable<void> write(std::shared_ptr<Link> link) {
    for (;;) {
      while (link->queue.empty()) co_await link->wake.notified();
      auto bytes = std::move(link->queue.front());
      link->queue.pop_front();
      if (!co_await link->stream->write_all(bytes)) co_return;
    }
  }
  asio::awaitable<void> read(std::shared_ptr<Link> link) {
    qor_relay::FrameReader reader;
    std::vector<std::uint8_t> buf(16 * 1024);
    std::optional<Key> key;
    for (;;) {
      auto next = reader.next();
      if (!next) co_return;
      if (!*next) {
        auto n = co_await link->stream->read_some(buf);
        if (!n || *n == 0) co_return;
        reader.feed(std::span(buf.data(), *n));
        continue;
      }
      if (const auto* proof = std::get_if<qor_relay::Proof>(&**next)) {
        key = proof->key;
        links_[*key] = link;
        queue(*link, qor_relay::Accepted{});
      } else if (auto* packet = std::get_if<qor_relay::Packet>(&**next); packet && key) {
        Key to = packet->peer;
        Key from = *key;
        if (to_ && to == *to_) to = *instead_;
        if (instead_ && from == *instead_) from = *to_;
        forwarded_.insert(forwarded_.end(), packet->bytes.begin(), packet->bytes.end());
        if (auto it = links_.find(to); it != links_.end())
          queue(*it->second, qor_relay::Packet{from, std::move(packet->bytes)});
        else
          queue(*link, qor_relay::PeerNotHere{packet->peer});
      } else if (const auto* ping = std::get_if<qor_relay::Ping>(&**next)) {
        queue(*link, qor_relay::Pong{ping->token});
      }
    }
  }
  asio::awaitable<void> run(tcp::socket socket) {
    auto stream = co_await qor_relay::TlsStream::accept(std::move(socket), identity_);
    if (!stream) co_return;
    auto link = std::make_shared<Link>();
    link->stream = std::move(*stream);
    co_await (read(link) || write(link));
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<const qor_relay::ServerIdentity> identity_;
  std::map<Key, std::shared_ptr<Link>> links_;
  std::optional<Key> to_, instead_;
  std::vector<std::uint8_t> forwarded_;
};

class RelayPathTest : public QuicFixture {
 protected:
  void SetUp() override {
    if (!qor_testkit::have_tool("/usr/bin/openssl")) GTEST_SKIP() << "no openssl on this machine";
    ASSERT_EQ(qor_testkit::make_certificate(dir.path(), "relay", "IP:127.0.0.1"), "");
    auto id = qor_relay::ServerIdentity::load(dir.path() / "relay.pem", dir.path() / "relay.key");
    ASSERT_TRUE(id) << id.error().message;
    identity = *id;
    acceptor.emplace(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    url = *RelayUrl::parse(fmt::format("https://127.0.0.1:{}", acceptor->local_endpoint().port()));
    server = qor_relay::RelayServer::make(*id, qor_clock::SystemClock::shared(), {},
                                          [](const qor_relay::LinkEvent&) {});
    asio::co_spawn(ioc, server->serve(*acceptor), asio::detached);
  }
  void TearDown() override {
    endpoints.clear();
    for (auto* s : {&server, &other_server}) {
      if (*s) (*s)->stop();
    }
    for (auto* a : {&acceptor, &other_acceptor}) {
      if (*a) (*a)->close();
    }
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
  std::shared_ptr<const qor_relay::ServerIdentity> identity;
  std::optional<tcp::acceptor> acceptor;
  std::shared_ptr<qor_relay::RelayServer> server;
  // A server of a test's own limits, ended with the fixture's.
  std::optional<tcp::acceptor> other_acceptor;
  std::shared_ptr<qor_relay::RelayServer> other_server;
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
  wait_for(missing, State::disconnected);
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

    auto [echoed, got] =
        co_await (echo_first_stream(accepted->connection) && send_and_read(conn, data));
    EXPECT_TRUE(echoed);
    EXPECT_TRUE(got == data) << "echoed " << got.size() << " bytes";

    const ConnectionStats st = conn.stats();
    EXPECT_TRUE(path_bytes_add_up(st));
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

// The relay is trusted with nothing: handing B's packets to C, which
// answers in B's name, ends in the dialler's check of the key.
TEST_F(RelayPathTest, ARelayThatHandsThePacketsToAnotherDeviceIsCaught) {
  StandInRelay liar(ioc, identity);
  url = *RelayUrl::parse(fmt::format("https://127.0.0.1:{}", liar.port()));
  Endpoint& a = endpoint(1);
  Endpoint& b = endpoint(2, {kAlpn});
  Endpoint& c = endpoint(3, {kAlpn});
  liar.misdirect(b.id(), c.id());
  for (Endpoint* e : {&a, &b, &c}) {
    e->insert_relay(url);
    wait_for(*e, State::connected);
  }
  std::optional<std::expected<Connection, Error>> result;
  auto dial = [&]() -> Task<void> { result = co_await a.connect(b.id(), {}, kAlpn, url); };
  asio::co_spawn(ioc, dial(), asio::detached);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!result && std::chrono::steady_clock::now() < until) ioc.run_one_for(10ms);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind(), ErrorKind::wrong_peer_key) << result->error().message();
}

// What the relay forwards is sealed: a text streamed over and over never
// shows in its bytes.
TEST_F(RelayPathTest, TheRelaySeesNoPlainBytes) {
  StandInRelay relay(ioc, identity);
  url = *RelayUrl::parse(fmt::format("https://127.0.0.1:{}", relay.port()));
  Endpoint& a = endpoint(1);
  Endpoint& b = endpoint(2, {kAlpn});
  for (Endpoint* e : {&a, &b}) {
    e->insert_relay(url);
    wait_for(*e, State::connected);
  }
  const std::string marker = "plain-text marker 0123456789";
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 10'000; ++i) data.insert(data.end(), marker.begin(), marker.end());
  run([&]() -> Task<void> {
    auto [in, dial] = co_await (b.accept() && a.connect(b.id(), {}, kAlpn, url));
    CO_ASSERT_OK(dial);
    CO_ASSERT_TRUE(in.has_value());
    auto accepted = co_await in->handshake();
    CO_ASSERT_OK(accepted);
    auto s = co_await dial->open_uni();
    CO_ASSERT_OK(s);
    CO_ASSERT_OK(co_await s->write_all(data));
    CO_ASSERT_OK(s->finish());
    auto r = co_await accepted->connection.accept_uni();
    CO_ASSERT_OK(r);
    std::vector<std::uint8_t> got(data.size() + 1);
    auto n = co_await r->read_exact(got);
    CO_ASSERT_OK(n);
    EXPECT_EQ(*n, data.size());
    got.resize(*n);
    EXPECT_TRUE(got == data);
  });
  const auto& seen = relay.forwarded();
  EXPECT_GT(seen.size(), data.size());
  EXPECT_EQ(std::search(seen.begin(), seen.end(), marker.begin(), marker.end()), seen.end());
}

// A relay client as a hostile program would write one: TLS, then a proof of
// a key of its own (or one signed for another session, or nothing).
struct RawClient {
  std::unique_ptr<qor_relay::TlsStream> stream;
  qor_relay::PublicKey key{};
};
enum class Proves { yes, for_another_session, nothing };

Task<std::optional<RawClient>> raw_join(std::uint16_t port,
                                        std::shared_ptr<const qor_relay::ClientTrust> trust,
                                        std::uint8_t seed_byte, Proves proves) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  auto stream = co_await qor_relay::TlsStream::connect(std::move(socket), trust, "127.0.0.1");
  if (!stream) co_return std::nullopt;
  auto exporter = (*stream)->exporter();
  if (!exporter) co_return std::nullopt;
  if (proves == Proves::for_another_session) (*exporter)[0] ^= 1;
  qor_relay::Seed seed{};
  seed.fill(seed_byte);
  const auto proof = qor_relay::make_proof(seed, *exporter);
  RawClient c{std::move(*stream), proof.key};
  if (proves != Proves::nothing && !co_await c.stream->write_all(*qor_relay::encode(proof)))
    co_return std::nullopt;
  co_return c;
}

// Beside a good pair, a client that floods B with junk, one that breaks
// the protocol, one whose proof is for another session and one that proves
// nothing: each is refused or ended with its reason in the log, the pair's
// stream ends byte-exact, and nothing waiting toward one client ever passed
// the relay's bound.
TEST_F(RelayPathTest, HostileClientsBesideAGoodPairAreEachRefusedOrEndedAndThePairIsNotHeldUp) {
  // The server logs its links' ends after the test's body, as it stops.
  auto logged = std::make_shared<std::vector<qor_relay::LinkEvent>>();
  const auto& events = *logged;
  qor_relay::ServerLimits limits;
  limits.prove_within = 300ms;
  other_acceptor.emplace(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = other_acceptor->local_endpoint().port();
  other_server = qor_relay::RelayServer::make(
      identity, qor_clock::SystemClock::shared(), limits,
      [logged](const qor_relay::LinkEvent& e) { logged->push_back(e); });
  auto& relay = other_server;
  asio::co_spawn(ioc, relay->serve(*other_acceptor), asio::detached);
  url = *RelayUrl::parse(fmt::format("https://127.0.0.1:{}", port));
  auto trust = qor_relay::ClientTrust::load(dir.path() / "relay.pem");
  ASSERT_TRUE(trust) << trust.error().message;

  Endpoint& a = endpoint(1);
  Endpoint& b = endpoint(2, {kAlpn});
  for (Endpoint* e : {&a, &b}) {
    e->insert_relay(url);
    wait_for(*e, State::connected);
  }
  const qor_relay::PublicKey b_key = b.id().bytes;
  const auto data = pattern(2u << 20, 13);
  constexpr int kFloodPackets = 3'000;
  std::optional<RawClient> flooder, breaker, liar, silent;
  run([&]() -> Task<void> {
    flooder = co_await raw_join(port, *trust, 0x41, Proves::yes);
    breaker = co_await raw_join(port, *trust, 0x42, Proves::yes);
    liar = co_await raw_join(port, *trust, 0x43, Proves::for_another_session);
    silent = co_await raw_join(port, *trust, 0x44, Proves::nothing);
    CO_ASSERT_TRUE(flooder && breaker && liar && silent);

    auto flood = [&]() -> Task<void> {
      const auto one =
          *qor_relay::encode(qor_relay::Packet{b_key, std::vector<std::uint8_t>(1'400, 0x77)});
      std::vector<std::uint8_t> many;
      for (int i = 0; i < 100; ++i) many.insert(many.end(), one.begin(), one.end());
      for (int i = 0; i < kFloodPackets / 100; ++i) {
        if (!co_await flooder->stream->write_all(many)) co_return;
      }
    };
    auto break_protocol = [&]() -> Task<void> {
      const std::vector<std::uint8_t> unknown = {9, 0, 0};
      (void)co_await breaker->stream->write_all(unknown);
    };
    auto pair = [&]() -> Task<void> {
      auto [in, dial] = co_await (b.accept() && a.connect(b.id(), {}, kAlpn, url));
      CO_ASSERT_OK(dial);
      CO_ASSERT_TRUE(in.has_value());
      auto accepted = co_await in->handshake();
      CO_ASSERT_OK(accepted);
      auto [echoed, got] =
          co_await (echo_first_stream(accepted->connection) && send_and_read(*dial, data));
      EXPECT_TRUE(echoed);
      EXPECT_TRUE(got == data) << "echoed " << got.size() << " of " << data.size() << " bytes";
      dial->close(0, {});
    };
    co_await (pair() && flood() && break_protocol());
  });

  // The flooder leaves, its sending side first: a close with answers
  // unread would reset the connection and lose what the relay had not yet
  // read. Every hostile client has its line by then.
  boost::system::error_code ec;
  flooder->stream->socket().shutdown(tcp::socket::shutdown_send, ec);
  ASSERT_FALSE(ec) << ec.message();
  using Kind = qor_relay::LinkEvent::Kind;
  const auto has = [&](qor_relay::LinkEvent::Kind kind, std::optional<qor_relay::PublicKey> key,
                       std::string_view reason) {
    return std::ranges::any_of(events, [&](const qor_relay::LinkEvent& e) {
      return e.kind == kind && e.key == key && e.reason == reason;
    });
  };
  const auto flood_ended = [&] {
    return std::ranges::find_if(events, [&](const qor_relay::LinkEvent& e) {
      return e.kind == Kind::ended && e.key == flooder->key;
    });
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!(flood_ended() != events.end() &&
           has(Kind::refused, std::nullopt, "nothing proven in time")) &&
         std::chrono::steady_clock::now() < until) {
    ioc.run_one_for(10ms);
  }
  EXPECT_TRUE(has(Kind::ended, breaker->key, "unknown frame type 9"));
  // A proof that does not hold proves no key: the line has none.
  EXPECT_TRUE(has(Kind::refused, std::nullopt, "bad_proof"));
  EXPECT_TRUE(has(Kind::refused, std::nullopt, "nothing proven in time"));
  ASSERT_NE(flood_ended(), events.end());
  EXPECT_GE(flood_ended()->bytes_in, std::uint64_t{kFloodPackets} * 1'400);
  // The pair's links stay.
  EXPECT_EQ(a.relay_status().front().state, State::connected);
  EXPECT_EQ(b.relay_status().front().state, State::connected);
  EXPECT_LE(relay->counts().queue_peak, limits.queue_bytes);
}

// The relay program killed mid-transfer and started again on its port:
// the links come back and the stream ends byte-exact. Left dead, the
// connection ends at its idle time-out, and the status says why.
TEST_F(RelayPathTest, ARelayKilledAndStartedAgainLosesNoByte) {
  const std::uint16_t port = qor_testkit::free_tcp_port();
  ASSERT_NE(port, 0);
  const std::vector<std::string> args = {"--listen", fmt::format("127.0.0.1:{}", port),
                                         "--cert",   (dir.path() / "relay.pem").string(),
                                         "--key",    (dir.path() / "relay.key").string()};
  int started = 0;
  auto start_relay = [&] {
    return std::make_unique<qor_testkit::Process>(
        qor_testing::path("QOR_RELAY_BIN"), args,
        dir.path() / fmt::format("relay-{}.log", ++started));
  };
  auto relay = start_relay();
  ASSERT_TRUE(relay->spawned());
  url = *RelayUrl::parse(fmt::format("https://127.0.0.1:{}", port));

  // Short enough to wait for; long enough for a restart.
  auto with_idle = [&](std::uint8_t key_no, std::vector<std::string> alpns) -> Endpoint& {
    auto c = config(key_no, std::move(alpns));
    c.relay_anchors = dir.path() / "relay.pem";
    c.transport.idle_timeout = 10s;
    c.transport.keep_alive = 2s;
    endpoints.push_back(bind(std::move(c)));
    return endpoints.back();
  };
  Endpoint& a = with_idle(1, {});
  Endpoint& b = with_idle(2, {kAlpn});
  for (Endpoint* e : {&a, &b}) {
    e->insert_relay(url);
    wait_for(*e, State::connected);
  }

  const auto data = pattern(2u << 20, 9);
  std::optional<Connection> kept, kept_b;
  run([&]() -> Task<void> {
    auto [in, dial] = co_await (b.accept() && a.connect(b.id(), {}, kAlpn, url));
    CO_ASSERT_OK(dial);
    CO_ASSERT_TRUE(in.has_value());
    auto accepted = co_await in->handshake();
    CO_ASSERT_OK(accepted);
    std::vector<std::uint8_t> got;
    // A quarter in, the relay is killed and started again.
    std::function<Task<void>()> kill = [&]() -> Task<void> {
      relay->signal(SIGKILL);
      EXPECT_EQ(relay->wait(), -1);
      relay = start_relay();
      co_return;
    };
    co_await (send_uni(*dial, data) && read_uni(accepted->connection, got, data.size() / 4, kill));
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
    kept = *dial;
    kept_b = accepted->connection;
  });
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(started, 2);
  EXPECT_FALSE(kept->close_reason().has_value());

  relay->signal(SIGKILL);
  relay->wait();
  std::optional<Closed> closed, closed_b;
  run([&]() -> Task<void> {
    closed = co_await kept->closed();
    closed_b = co_await kept_b->closed();
  });
  ASSERT_TRUE(closed.has_value() && closed_b.has_value());
  EXPECT_EQ(closed->reason.kind, CloseKind::idle_timeout) << closed->reason.text();
  EXPECT_EQ(closed_b->reason.kind, CloseKind::idle_timeout) << closed_b->reason.text();
  // The link ended with the relay, and its tries since find no one there.
  const auto refused = [](const Endpoint& e) {
    const auto s = e.relay_status().front();
    return s.state == State::disconnected && s.failure &&
           s.failure->starts_with("the relay could not be reached");
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!(refused(a) && refused(b)) && std::chrono::steady_clock::now() < until)
    ioc.run_one_for(10ms);
  EXPECT_TRUE(refused(a)) << a.relay_status().front().failure.value_or("no failure");
  EXPECT_TRUE(refused(b)) << b.relay_status().front().failure.value_or("no failure");
}

// A dialler that went through the relay tries B's address directly and,
// once it answers, moves there mid-transfer: the direct path is opened and
// selected, the relay path closed, the stream ends byte-exact, and both
// paths carried bytes. B follows.
TEST_F(RelayPathTest, ARelayedDiallerMovesToTheDirectPathOnceItAnswers) {
  Endpoint& a = endpoint(1);
  Endpoint& b = endpoint(2, {kAlpn});
  detail::EndpointAccess::set_relay_probe_times(a, 500ms, 1s);
  auto blocked = std::make_shared<std::atomic<bool>>(true);
  block_direct(a, blocked);
  block_direct(b, blocked);
  for (Endpoint* e : {&a, &b}) {
    e->insert_relay(url);
    wait_for(*e, State::connected);
  }
  const SocketAddr b_addr = b.local_addrs().front();
  const auto data = pattern(3u << 20, 11);
  std::optional<Connection> a_conn, b_conn;
  std::vector<PathEvent> events;
  run([&]() -> Task<void> {
    // Not a braced list inside the coroutine: g++ 12 cannot place its array.
    std::vector<SocketAddr> addrs(1, b_addr);
    auto [in, dial] = co_await (b.accept() && a.connect(b.id(), addrs, kAlpn, url));
    CO_ASSERT_OK(dial);
    CO_ASSERT_TRUE(in.has_value());
    auto accepted = co_await in->handshake();
    CO_ASSERT_OK(accepted);
    a_conn = *dial;
    b_conn = accepted->connection;
    CO_ASSERT_TRUE(dial->paths().paths.size() == 1u && dial->paths().paths[0].is_relay());
    auto watch = dial->path_events();

    std::vector<std::uint8_t> got;
    // A third in, the direct path answers from now on; the transfer goes on
    // once the dialler has moved (the events say so).
    std::function<Task<void>()> open = [&]() -> Task<void> {
      blocked->store(false);
      for (;;) {
        auto e = co_await watch.next();
        if (!e) co_return;
        events.push_back(*e);
        if (e->kind == PathEventKind::selected) co_return;
      }
    };
    co_await (send_uni(*dial, data) && read_uni(accepted->connection, got, data.size() / 3, open));
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
  });
  ASSERT_TRUE(a_conn && b_conn);

  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, PathEventKind::closed);
  EXPECT_TRUE(events[0].path.is_relay());
  EXPECT_GT(events[0].path.stats.bytes_sent, 0u);
  EXPECT_EQ(events[1].kind, PathEventKind::opened);
  EXPECT_EQ(events[1].path.remote, RemoteAddr(b_addr));
  EXPECT_EQ(events[2].kind, PathEventKind::selected);
  EXPECT_EQ(events[2].path.id, events[1].path.id);

  const PathList paths = a_conn->paths();
  ASSERT_EQ(paths.paths.size(), 1u);
  EXPECT_EQ(paths.paths[0].remote, RemoteAddr(b_addr));
  EXPECT_EQ(paths.selected, paths.paths[0].id);
  for (const Connection* c : {&*a_conn, &*b_conn}) {
    const ConnectionStats st = c->stats();
    ASSERT_EQ(st.paths.size(), 2u);
    for (const auto& [id, p] : st.paths) {
      EXPECT_GT(p.bytes_sent, 0u) << "path " << id;
      EXPECT_GT(p.bytes_received, 0u) << "path " << id;
    }
    EXPECT_TRUE(path_bytes_add_up(st));
  }
  // B went with it: its one path is direct too.
  const PathList theirs = b_conn->paths();
  ASSERT_EQ(theirs.paths.size(), 1u);
  EXPECT_FALSE(theirs.paths[0].is_relay());
}

}  // namespace
}  // namespace qor_quic::testing
