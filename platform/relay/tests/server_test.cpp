// The relay server's core on loopback, with clients of our own TLS links:
// admission by proof, packets by key, and the refusals.

#include "qor/relay/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "client.hpp"
#include "qor/async/runtime.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/relay/proof.hpp"
#include "qor/testkit/certificate.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/testkit/threads.hpp"

namespace qor_relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using test::Client;
using test::First;
using test::join;
using test::next_frame;
using test::seed_of;
using test::send;

class RelayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qor_testkit::have_tool("/usr/bin/openssl")) GTEST_SKIP() << "no openssl on this machine";
    ASSERT_EQ(qor_testkit::make_certificate(dir.path(), "relay", "IP:127.0.0.1"), "");
    auto id = ServerIdentity::load(dir.path() / "relay.pem", dir.path() / "relay.key");
    ASSERT_TRUE(id) << id.error().message;
    trust = *ClientTrust::load(dir.path() / "relay.pem");
    server = RelayServer::make(*id, clock, limits, [this](const LinkEvent& e) {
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

  ServerLimits limits;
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

// Many packets of every size in one write, as a busy link sends them: each
// arrives whole, in order and under the sender's key, and the peer's key
// that was written in the frame goes no further.
TEST_F(RelayServerTest, PacketsWrittenTogetherArriveEachInOrderUnderTheSendersKey) {
  Client a = joined(1);
  Client b = joined(2);
  EXPECT_EQ(frame(a), Frame(Accepted{}));
  EXPECT_EQ(frame(b), Frame(Accepted{}));
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::uint8_t> wire;
  for (std::size_t size = 1; size <= kMaxPacket; size += 13) {
    std::vector<std::uint8_t> packet(size);
    for (std::size_t i = 0; i < size; ++i) packet[i] = static_cast<std::uint8_t>(size * 31 + i);
    const auto bytes = *encode(Packet{b.key, packet});
    wire.insert(wire.end(), bytes.begin(), bytes.end());
    packets.push_back(std::move(packet));
  }
  ASSERT_GT(wire.size(), 64u * 1024);
  ASSERT_TRUE(*rt.block_on([](Client* c, std::vector<std::uint8_t> bytes) -> asio::awaitable<bool> {
    co_return (co_await c->stream->write_all(bytes)).has_value();
  }(&a, wire)));
  for (const auto& packet : packets) {
    ASSERT_EQ(frame(b), Frame(Packet{a.key, packet})) << packet.size() << " bytes";
  }
  EXPECT_EQ(server->counts().packets, packets.size());
  EXPECT_EQ(server->counts().dropped, 0u);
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

// A client that stops reading costs its senders nothing: what cannot wait
// toward it is dropped and counted, the flooding sender is never held up,
// and other pairs go on.
TEST_F(RelayServerTest, AClientThatStopsReadingHoldsUpNoSender) {
  Client flood = joined(1);
  Client stalled = joined(2);
  Client c = joined(3);
  Client d = joined(4);
  for (Client* x : {&flood, &stalled, &c, &d}) EXPECT_EQ(frame(*x), Frame(Accepted{}));
  // Toward a client that reads nothing, until the relay drops: past the
  // sockets' buffers on both sides (their size is the system's) and the
  // relay's queue.
  const std::vector<std::uint8_t> packet(1'400, 0x77);
  auto round = [](Client* from, PublicKey to,
                  std::vector<std::uint8_t> bytes) -> asio::awaitable<bool> {
    std::vector<std::uint8_t> many;
    const auto one = *encode(Packet{to, bytes});
    for (int i = 0; i < 600; ++i) many.insert(many.end(), one.begin(), one.end());
    co_return (co_await from->stream->write_all(many)).has_value();
  };
  std::uint64_t sent = 0;
  while (server->counts().dropped == 0 && sent < 200'000) {
    ASSERT_TRUE(*rt.block_on(round(&flood, stalled.key, packet)));
    sent += 600;
  }
  // The flood was read as fast as it came: its pong comes back after it.
  ASSERT_TRUE(put(flood, Ping{{9}}));
  EXPECT_EQ(frame(flood), Frame(Pong{{9}}));
  EXPECT_GT(server->counts().dropped, 0u);
  EXPECT_EQ(server->counts().packets, sent);
  // What waited toward the stalled client came up to the bound, not past.
  const std::size_t bound = limits.queue_bytes;
  EXPECT_LE(server->counts().queue_peak, bound);
  EXPECT_GT(server->counts().queue_peak, bound - 2 * packet.size());
  ASSERT_TRUE(put(c, Packet{d.key, {1, 2}}));
  EXPECT_EQ(frame(d), Frame(Packet{c.key, {1, 2}}));
}

// After the proof, a frame that breaks the protocol ends that link alone,
// with the fault as the reason the log gives.
TEST_F(RelayServerTest, AFaultyFrameEndsItsLinkWithItsReason) {
  Client c = joined(1);
  Client d = joined(2);
  EXPECT_EQ(frame(c), Frame(Accepted{}));
  EXPECT_EQ(frame(d), Frame(Accepted{}));
  const struct {
    std::vector<std::uint8_t> bytes;
    std::string reason;
  } cases[] = {
      {{9, 0, 0}, "unknown frame type 9"},
      // Said from the header, before a body that never comes.
      {{4, 0xff, 0xff}, "a frame of type 4 cannot be 65535 bytes long"},
      {*encode(Accepted{}), "a frame a client does not send"},
  };
  std::uint8_t n = 10;
  for (const auto& fault : cases) {
    Client bad = joined(n);
    EXPECT_EQ(frame(bad), Frame(Accepted{}));
    auto write = [](Client* to, std::vector<std::uint8_t> b) -> asio::awaitable<bool> {
      co_return (co_await to->stream->write_all(b)).has_value();
    };
    ASSERT_TRUE(*rt.block_on(write(&bad, fault.bytes)));
    EXPECT_EQ(frame(bad), std::nullopt) << fault.reason;
    const PublicKey key = bad.key;
    EXPECT_TRUE(qor_testkit::eventually([&] {
      return std::ranges::any_of(seen(), [&](const LinkEvent& e) {
        return e.kind == LinkEvent::Kind::ended && e.key == key && e.reason == fault.reason;
      });
    })) << fault.reason;
    ++n;
  }
  ASSERT_TRUE(put(c, Packet{d.key, {5}}));
  EXPECT_EQ(frame(d), Frame(Packet{c.key, {5}}));
}

class RateCappedServerTest : public RelayServerTest {
 protected:
  RateCappedServerTest() { limits.rate_cap = 10'000; }
};

// A second's worth at once, then what the clock gives back; the rest is
// dropped, counted against the sender, and never reaches the receiver.
TEST_F(RateCappedServerTest, PacketsOverTheCapAreDroppedAndCounted) {
  Client a = joined(1);
  Client b = joined(2);
  EXPECT_EQ(frame(a), Frame(Accepted{}));
  EXPECT_EQ(frame(b), Frame(Accepted{}));
  auto flood = [&](std::uint8_t mark) {
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(put(a, Packet{b.key, std::vector<std::uint8_t>(1'000, mark)}));
    // The pong comes back once every packet before it was handled.
    ASSERT_TRUE(put(a, Ping{{mark}}));
    EXPECT_EQ(frame(a), Frame(Pong{{mark}}));
  };
  flood(1);
  EXPECT_EQ(server->counts().dropped, 10u);
  clock->advance(std::chrono::milliseconds(500));
  flood(2);
  EXPECT_EQ(server->counts().dropped, 25u);
  EXPECT_EQ(server->counts().packets, 40u);
  // b gets exactly what passed, in order: ten of the first, five of the second.
  ASSERT_TRUE(put(a, Packet{b.key, {3}}));
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(put(a, Packet{b.key, {3}}));
  std::vector<std::uint8_t> marks;
  for (;;) {
    const auto f = frame(b);
    ASSERT_TRUE(f && std::holds_alternative<Packet>(*f));
    const auto& p = std::get<Packet>(*f);
    EXPECT_EQ(p.peer, a.key);
    marks.push_back(p.bytes.front());
    if (p.bytes.front() == 3) break;
  }
  EXPECT_EQ(marks, (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3}));
}

}  // namespace
}  // namespace qor_relay
