// The accept loop of a real Photo home node on 127.0.0.1: a Mirror node
// dials it through the session layer, bare endpoints stand in for devices
// outside the family.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "node_support.hpp"
#include "qor/async/notify.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/session/dial.hpp"
#include "qor/net/testfamily/udp_gate.hpp"
#include "qor/testkit/log_capture.hpp"

namespace qor_net::node::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = qor_async::asio;
using codes::Alpn;
using testfamily::Gate;

// Takes each session, says so, and holds it until released.
struct Holding : SessionHandler {
  std::atomic<int> taken{0};
  qor_async::Notify release;
  asio::awaitable<void> handle(session::Session session, Node) override {
    ++taken;
    co_await release.notified();
    co_await session::Session::close(std::move(session), codes::ErrorCode::from_code(0));
  }
};

struct LoopFixture : NodeFixture {
  qor_testkit::LogCapture& log = qor_testkit::LogCapture::get("qor_net::");
  std::vector<qor_quic::Endpoint> eps;
  // The control stream is kept: dropping it would end the wait for the Hello.
  struct Held {
    qor_quic::Connection conn;
    std::optional<qor_quic::BiStream> control;
  };
  std::deque<Held> kept;

  LoopFixture() { log.clear(); }
  ~LoopFixture() override {
    for (auto& e : eps) e.close();
  }

  Node mirror_node(const Node& home) {
    auto m =
        run(Node::start_with(loopback_config(), {}, f.mirror_keys,
                             shared::SharedRecord{f.record_for(TestFamily::id(f.mirror))}, clock));
    if (!m) throw std::runtime_error(m.error().message());
    for (const auto& a : home.bound_addrs()) {
      m->ctx()->addresses.learn(TestFamily::id(f.home), endpoint::to_book(a), 2, clock->wall_ms());
    }
    return std::move(*m);
  }
  // A bare endpoint of a device outside the family.
  qor_quic::Endpoint stranger(std::uint8_t k) {
    qor_quic::EndpointConfig c;
    c.secret_key.fill(k);
    c.ipv4 = qor_quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    c.clock = qor_clock::SystemClock::shared();
    auto ep = *qor_quic::Endpoint::bind(rt.executor(), c);
    eps.push_back(ep);
    return ep;
  }
  // A bare endpoint with a family device's key.
  qor_quic::Endpoint endpoint_of(const qor_crypto::device::DeviceKeys& keys) {
    auto c = endpoint::free_builder(keys, false, {}, qor_clock::SystemClock::shared());
    c.ipv4 = qor_quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    auto ep = *qor_quic::Endpoint::bind(rt.executor(), c);
    eps.push_back(ep);
    return ep;
  }
  std::expected<qor_quic::Connection, qor_quic::Error> connect(qor_quic::Endpoint& ep,
                                                               const Node& home, Alpn alpn) {
    return run(ep.connect(home.ctx()->device, home.bound_addrs(), std::string(alpn.alpn())));
  }
  // Ends the connection's first stream at once, as a pairing device that
  // says nothing; a Photo home then closes the connection quietly.
  void end_stream(qor_quic::Connection c) {
    run([&]() -> asio::awaitable<void> {
      auto bi = co_await c.open_bi();
      if (bi) (void)bi->send.finish();
    }());
  }
  std::expected<qor_quic::Connection, qor_quic::Error> pair_ended(qor_quic::Endpoint& ep,
                                                                  const Node& home) {
    auto c = connect(ep, home, Alpn::pair);
    if (c) end_stream(*c);
    return c;
  }
  // The code the node closed the connection with.
  std::uint64_t closed_with(const qor_quic::Connection& c) { return run(c.closed()).reason.code; }
  // The code a connection the node closes at once ends with, whether the
  // close came before or after the dialler's handshake was through.
  std::uint64_t refused_with(const std::expected<qor_quic::Connection, qor_quic::Error>& c) {
    if (c) return closed_with(*c);
    const std::string text = c.error().message();
    const auto at = text.find("with code ");
    if (at == std::string::npos) throw std::runtime_error(text);
    return std::stoull(text.substr(at + 10));
  }
  // A connection whose node task holds its place: the control stream is
  // open, no Hello is whole, and a second stream is refused by the guard
  // (code 5), which only a task past the ceiling has set up.
  qor_quic::Connection held(qor_quic::Endpoint& ep, const Node& home, Alpn alpn) {
    auto c = connect(ep, home, alpn);
    if (!c) throw std::runtime_error(c.error().message());
    auto& h = kept.emplace_back(Held{*c, std::nullopt});
    auto refused = run([&]() -> asio::awaitable<std::optional<std::uint64_t>> {
      h.control = *co_await c->open_bi();
      const std::uint8_t half[2] = {0, 0};
      (void)co_await h.control->send.write_all(half);
      auto second = co_await c->open_bi();
      const std::uint8_t one[1] = {1};
      (void)co_await second->send.write_all(one);
      std::uint8_t buf[4];
      auto r = co_await second->recv.read_some(buf);
      co_return r ? std::nullopt : r.error().app_code();
    }());
    if (refused != std::optional<std::uint64_t>(5u)) throw std::runtime_error("not held");
    return *c;
  }
  // Waits (in real time, for the node's own tasks) until `done` holds.
  static void eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    bool met = done();
    while (!met && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
      met = done();
    }
    ASSERT_TRUE(met);
  }
};

TEST_F(LoopFixture, HandlerGetsTheSessionAndFinishedWaitsForIt) {
  auto holding = std::make_shared<Holding>();
  auto home = started(loopback_config(), {{Alpn::replica, holding}});
  auto mirror = mirror_node(home);
  auto s = run(session::dial(*mirror.ctx(), TestFamily::id(f.home), Alpn::replica));
  ASSERT_TRUE(s) << s.error().message();
  eventually([&] { return holding->taken == 1; });

  auto finished = home.finished();
  auto h = rt.spawn(home.shutdown_within(10s));
  std::this_thread::sleep_for(50ms);  // real time for the loop to drain
  EXPECT_FALSE(finished.borrow());
  holding->release.notify_one();
  EXPECT_TRUE(*h.wait_blocking());
  EXPECT_TRUE(finished.borrow());
  stop(mirror);
}

TEST_F(LoopFixture, PairServedAndFetchWithoutAHandlerNotOffered) {
  auto home = started();
  auto ep = stranger(0x44);
  auto fetch = connect(ep, home, Alpn::fetch);
  ASSERT_FALSE(fetch);
  EXPECT_EQ(fetch.error().kind(), qor_quic::ErrorKind::alpn_refused);
  EXPECT_EQ(refused_with(pair_ended(ep, home)), 0u);
  stop(home);
}

TEST_F(LoopFixture, RefusedSessionIsLoggedAndFreesItsPlace) {
  auto home = started(loopback_config(), {{Alpn::backup, std::make_shared<Holding>()}});
  auto mirror = mirror_node(home);
  // The Mirror may not back up to the home: refused by the role table.
  auto s = run(session::dial(*mirror.ctx(), TestFamily::id(f.home), Alpn::backup));
  ASSERT_FALSE(s);
  eventually([&] { return !log.with_message("session refused or failed").empty(); });
  const auto lines = log.with_message("session refused or failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields.at("alpn"), "backup");
  stop(mirror);
  stop(home);
}

TEST_F(LoopFixture, StrangersAreCappedAtSixtyFourAndPairStillServed) {
  auto home = started(loopback_config(), {{Alpn::backup, std::make_shared<Holding>()}});
  auto ep = stranger(0x45);
  std::vector<qor_quic::Connection> others;
  for (int i = 0; i < 64; ++i) others.push_back(held(ep, home, Alpn::backup));
  EXPECT_EQ(refused_with(connect(ep, home, Alpn::backup)), 31u);
  const auto lines = log.with_message("connection refused: too many connections");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields.at("member"), "false");
  EXPECT_EQ(lines[0].fields.at("alpn"), "backup");
  // A pair connection finds a place above 64 (and is served), and
  // members do not count against strangers.
  EXPECT_EQ(refused_with(pair_ended(ep, home)), 0u);
  auto member = endpoint_of(*f.mirror_keys);
  auto m = held(member, home, Alpn::record);
  EXPECT_FALSE(m.close_reason());
  stop(home);
  for (auto& c : others) (void)closed_with(c);
}

// Holds each session until its connection ends.
struct Serving : SessionHandler {
  std::atomic<int> taken{0};
  asio::awaitable<void> handle(session::Session session, Node) override {
    ++taken;
    (void)co_await session.connection().closed();
  }
};

TEST_F(LoopFixture, MembersShareOneCeilingOfTwoHundredFiftySix) {
  auto serving = std::make_shared<Serving>();
  auto home = started(loopback_config(), {{Alpn::replica, serving}});
  auto mirror = mirror_node(home);
  std::vector<session::Session> open;
  for (int i = 0; i < 256; ++i) {
    auto s = run(session::dial(*mirror.ctx(), TestFamily::id(f.home), Alpn::replica));
    ASSERT_TRUE(s) << i << ": " << s.error().message();
    open.push_back(std::move(*s));
  }
  eventually([&] { return serving->taken == 256; });
  EXPECT_FALSE(run(session::dial(*mirror.ctx(), TestFamily::id(f.home), Alpn::replica)));
  // Another member's pair connection counts against the same ceiling.
  auto phone = endpoint_of(*f.phone_keys);
  EXPECT_EQ(refused_with(connect(phone, home, Alpn::pair)), 31u);
  const auto lines = log.with_message("connection refused: too many connections");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].fields.at("member"), "true");
  EXPECT_EQ(lines[1].fields.at("alpn"), "pair");
  // Strangers have places of their own.
  auto ep = stranger(0x46);
  EXPECT_EQ(refused_with(pair_ended(ep, home)), 0u);
  // A place given back is taken again, once the handler has seen its
  // connection end.
  run(session::Session::close(std::move(open.back()), codes::ErrorCode::from_code(0)));
  open.pop_back();
  eventually([&] {
    auto again = run(session::dial(*mirror.ctx(), TestFamily::id(f.home), Alpn::replica));
    if (!again) return false;
    open.push_back(std::move(*again));
    return true;
  });
  eventually([&] { return serving->taken == 257; });
  open.clear();
  stop(mirror);
  stop(home);
}

// The node's waits run on the test's clock.
struct HandshakeFixture : LoopFixture {
  HandshakeFixture() { clock = f.clock; }

  using Dialling = qor_async::JoinHandle<std::expected<qor_quic::Connection, qor_quic::Error>>;
  Dialling through(qor_quic::Endpoint& ep, const Gate& gate, const Node& home) {
    return rt.spawn(ep.connect(home.ctx()->device, {gate.addr()}, "qor/pair/1"));
  }
  // The node takes connections in order: once a later one has been served,
  // the handshakes before it have begun their wait.
  void served_after(qor_quic::Endpoint& ep, const Node& home) {
    EXPECT_EQ(refused_with(pair_ended(ep, home)), 0u);
  }
};

TEST_F(HandshakeFixture, TenSecondsForTheHandshake) {
  auto home = started();
  auto ep = stranger(0x47);
  struct Case {
    std::chrono::milliseconds waited;
    bool dropped;
  };
  for (const Case c : {Case{9'900ms, false}, Case{10'000ms, true}}) {
    SCOPED_TRACE(c.waited.count());
    log.clear();
    Gate gate(rt.executor(), home.bound_addrs().front());
    auto d = through(ep, gate, home);
    eventually([&] { return gate.answers() > 0; });
    served_after(ep, home);
    f.clock->advance(c.waited);
    if (c.dropped) {
      eventually([&] {
        return log.with_message("incoming handshake took too long; dropped").size() == 1;
      });
      continue;
    }
    gate.open();
    auto r = d.wait_blocking();
    ASSERT_TRUE(r);
    if (*r) end_stream(**r);
    EXPECT_EQ(refused_with(*r), 0u);  // served: a pair connection that said nothing
    EXPECT_TRUE(log.with_message("incoming handshake took too long; dropped").empty());
  }
  stop(home);
}

TEST_F(HandshakeFixture, TheSixtyFifthHandshakeEvictsTheOldest) {
  auto home = started();
  auto ep = stranger(0x48);
  Gate gate(rt.executor(), home.bound_addrs().front());
  std::vector<Dialling> dials;
  for (int i = 0; i < 65; ++i) {
    dials.push_back(through(ep, gate, home));
    eventually([&] { return gate.answers() > i; });
  }
  eventually([&] {
    return log.with_message("incoming handshake dropped: too many handshakes at once").size() == 1;
  });
  // A newer one goes on at once, evicting the next oldest in its turn.
  served_after(ep, home);
  eventually([&] {
    return log.with_message("incoming handshake dropped: too many handshakes at once").size() == 2;
  });
  // The other 63 were still waiting: the 10 s end each of them.
  f.clock->advance(10s);
  eventually(
      [&] { return log.with_message("incoming handshake took too long; dropped").size() == 63; });
  dials.clear();
  stop(home);
}

TEST_F(LoopFixture, ShutdownMidHandshakeLeavesNoTaskBehind) {
  auto home = started();
  auto ep = stranger(0x49);
  Gate gate(rt.executor(), home.bound_addrs().front());
  // One QUIC handshake in flight, one session waiting for its Hello.
  auto d = rt.spawn(ep.connect(home.ctx()->device, {gate.addr()}, "qor/pair/1"));
  eventually([&] { return gate.answers() > 0; });
  auto member = endpoint_of(*f.mirror_keys);
  auto c = held(member, home, Alpn::record);
  stop(home);  // every connection task has ended
  EXPECT_EQ(closed_with(c), 0u);
  EXPECT_EQ(log.with_message("incoming handshake failed").size(), 1u);
  const auto failed = log.with_message("session refused or failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields.at("alpn"), "record");
}

}  // namespace
}  // namespace qor_net::node::testing
