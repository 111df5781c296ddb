// The relay server's core on loopback, with clients of our own TLS links:
// admission by proof, packets by key, and the refusals.

#include "qor/relay/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "certificate.hpp"
#include "qor/async/runtime.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/relay/proof.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/testkit/threads.hpp"

namespace qor_relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Client {
  std::unique_ptr<TlsStream> stream;
  FrameReader reader;
  PublicKey key{};
};

Seed seed_of(std::uint8_t n) {
  Seed s{};
  s.fill(n);
  return s;
}

// What a client sends first.
enum class First { proof, bad_proof, nothing, ping };

asio::awaitable<std::expected<Client, std::string>> join(std::uint16_t port,
                                                         std::shared_ptr<const ClientTrust> trust,
                                                         Seed seed, First first) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                asio::use_awaitable);
  auto stream = co_await TlsStream::connect(std::move(socket), trust, "127.0.0.1");
  if (!stream) co_return std::unexpected(stream.error().message);
  Client c;
  c.stream = std::move(*stream);
  auto exporter = c.stream->exporter();
  if (!exporter) co_return std::unexpected(exporter.error().message);
  if (first == First::bad_proof) (*exporter)[0] ^= 1;  // signed for another session
  const Proof proof = make_proof(seed, *exporter);
  c.key = proof.key;
  if (first == First::nothing) co_return c;
  const Frame frame = first == First::ping ? Frame(Ping{}) : Frame(proof);
  if (!co_await c.stream->write_all(*encode(frame))) co_return std::unexpected("nothing sent");
  co_return c;
}

asio::awaitable<std::optional<Frame>> next_frame(Client* c) {
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto f = c->reader.next();
    if (!f) co_return std::nullopt;
    if (*f) co_return std::move(**f);
    auto n = co_await c->stream->read_some(buf);
    if (!n || *n == 0) co_return std::nullopt;
    c->reader.feed(std::span(buf.data(), *n));
  }
}

asio::awaitable<bool> send(Client* c, Frame f) {
  co_return (co_await c->stream->write_all(*encode(f))).has_value();
}

class RelayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qor_testkit::have_tool("/usr/bin/openssl")) GTEST_SKIP() << "no openssl on this machine";
    ASSERT_EQ(test::make_certificate(dir.path(), "relay", "IP:127.0.0.1"), "");
    auto id = ServerIdentity::load(dir.path() / "relay.pem", dir.path() / "relay.key");
    ASSERT_TRUE(id) << id.error().message;
    trust = *ClientTrust::load(dir.path() / "relay.pem");
    server = RelayServer::make(*id, clock, {}, [this](const LinkEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    });
    acceptor.emplace(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor->local_endpoint().port();
    rt.spawn(server->serve(*acceptor)).detach();
  }
  ~RelayServerTest() override {
    if (server) (void)rt.block_on(stop(server));
    rt.shutdown(std::chrono::seconds(5));
  }
  static asio::awaitable<void> stop(std::shared_ptr<RelayServer> s) {
    s->stop();
    co_return;
  }

  Client joined(std::uint8_t n, First first = First::proof) {
    auto c = rt.block_on(join(port, trust, seed_of(n), first));
    EXPECT_TRUE(c && *c) << (c && !*c ? c->error() : "the task failed");
    return std::move(**c);
  }
  std::optional<Frame> frame(Client& c) { return *rt.block_on(next_frame(&c)); }
  bool put(Client& c, Frame f) { return *rt.block_on(send(&c, std::move(f))); }
  std::vector<LinkEvent> seen() {
    std::lock_guard lock(mu);
    return events;
  }

  qor_testkit::TempDir dir;
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  qor_async::Runtime rt{{.workers = 1}};
  std::optional<tcp::acceptor> acceptor;
  std::shared_ptr<const ClientTrust> trust;
  std::shared_ptr<RelayServer> server;
  std::uint16_t port = 0;
  std::mutex mu;
  std::vector<LinkEvent> events;
};

TEST_F(RelayServerTest, TwoProvenClientsTradePacketsByKey) {
  Client a = joined(1);
  Client b = joined(2);
  EXPECT_EQ(frame(a), Frame(Accepted{}));
  EXPECT_EQ(frame(b), Frame(Accepted{}));
  const std::vector<std::uint8_t> packet(1'200, 0x42);
  ASSERT_TRUE(put(a, Packet{b.key, packet}));
  EXPECT_EQ(frame(b), Frame(Packet{a.key, packet}));
  ASSERT_TRUE(put(b, Packet{a.key, {1, 2, 3}}));
  EXPECT_EQ(frame(a), Frame(Packet{b.key, {1, 2, 3}}));
  // Nobody of that key: said at once.
  const PublicKey nobody = make_proof(seed_of(9), {}).key;
  ASSERT_TRUE(put(a, Packet{nobody, {7}}));
  EXPECT_EQ(frame(a), Frame(PeerNotHere{nobody}));
  ASSERT_TRUE(put(b, Ping{{1, 2, 3, 4, 5, 6, 7, 8}}));
  EXPECT_EQ(frame(b), Frame(Pong{{1, 2, 3, 4, 5, 6, 7, 8}}));
  EXPECT_EQ(server->counts().links, 2u);
  EXPECT_EQ(server->counts().packets, 3u);
}

TEST_F(RelayServerTest, ABadProofAndAKeyOffTheListAreRefusedWithTheirReason) {
  Client bad = joined(1, First::bad_proof);
  const auto refused = frame(bad);
  ASSERT_TRUE(refused && std::holds_alternative<Refused>(*refused));
  EXPECT_EQ(std::get<Refused>(*refused).reason, "bad_proof");

  server->set_allowed(std::set<PublicKey>{make_proof(seed_of(2), {}).key});
  Client stranger = joined(3);
  const auto r2 = frame(stranger);
  ASSERT_TRUE(r2 && std::holds_alternative<Refused>(*r2));
  EXPECT_EQ(std::get<Refused>(*r2).reason, "not_allowed");
  Client listed = joined(2);
  EXPECT_EQ(frame(listed), Frame(Accepted{}));
  EXPECT_TRUE(qor_testkit::eventually([&] { return server->counts().refused == 2; }));
}

TEST_F(RelayServerTest, ANewerProofOfAKeyReplacesTheOlderLink) {
  Client first = joined(4);
  EXPECT_EQ(frame(first), Frame(Accepted{}));
  Client second = joined(4);
  EXPECT_EQ(frame(second), Frame(Accepted{}));
  EXPECT_EQ(frame(first), std::nullopt);  // ended
  Client other = joined(5);
  EXPECT_EQ(frame(other), Frame(Accepted{}));
  ASSERT_TRUE(put(other, Packet{second.key, {9}}));
  EXPECT_EQ(frame(second), Frame(Packet{other.key, {9}}));
}

// Nothing, or another frame, where the proof belongs: closed without an
// answer, the silent one once the ten seconds have passed on the clock.
TEST_F(RelayServerTest, AClientThatProvesNothingIsClosedWithoutAnAnswer) {
  Client pinger = joined(6, First::ping);
  EXPECT_EQ(frame(pinger), std::nullopt);
  Client silent = joined(7, First::nothing);
  EXPECT_EQ(server->counts().unproven, 1u);
  clock->advance(std::chrono::milliseconds(9'900));
  Client good = joined(8);
  EXPECT_EQ(frame(good), Frame(Accepted{}));
  EXPECT_EQ(server->counts().unproven, 1u);  // the silent one, still within its time
  EXPECT_TRUE(qor_testkit::eventually([&] {
    clock->advance(std::chrono::milliseconds(100));
    return server->counts().unproven == 0;
  }));
  EXPECT_EQ(frame(silent), std::nullopt);
  EXPECT_EQ(server->counts().refused, 2u);
  const auto events = seen();
  EXPECT_TRUE(std::ranges::any_of(events, [](const LinkEvent& e) {
    return e.kind == LinkEvent::Kind::refused && e.reason == "nothing proven in time";
  }));
}

}  // namespace
}  // namespace qor_relay
