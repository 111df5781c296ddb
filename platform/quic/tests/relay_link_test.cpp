// This device's link to a relay: against the real relay server on
// loopback, and against stand-in relays that close at once or stop
// answering, with the link's time on a clock the test moves.

#include "relay_link.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <mutex>

#include "qor/async/runtime.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/relay/server.hpp"
#include "qor/testkit/certificate.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/testkit/threads.hpp"

namespace qor_quic::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using State = RelayStatus::State;
using namespace std::chrono_literals;

// The same number always gives the same key, so a test can work out a link's id: link(1, ...) is
// known to its peers as public_key_of(secret_of(1)).
SecretKey secret_of(std::uint8_t n) {
  SecretKey s{};
  s.fill(n);
  return s;
}

// What one link told its owner.
struct Seen {
  // Guards the three lists below: the hooks fill them for a link that runs on the runtime, while
  // the test's thread polls them.
  std::mutex mu;
  std::vector<RelayStatus> statuses;
  std::vector<std::pair<DeviceId, std::vector<std::uint8_t>>> packets;
  std::vector<DeviceId> not_here;

  RelayLink::Hooks hooks() {
    return {[this](const RelayStatus& s) {
              std::lock_guard lock(mu);
              statuses.push_back(s);
            },
            [this](std::vector<RelayedPacket> batch) {
              std::lock_guard lock(mu);
              // The batch is this hook's own copy, so the bytes are moved out of it and only the
              // sender's id is copied.
              for (auto& p : batch) packets.emplace_back(p.from, std::move(p.bytes));
            },
            [this](const DeviceId& peer) {
              std::lock_guard lock(mu);
              not_here.push_back(peer);
            }};
  }
  // Statuses are only ever appended, so this number also shows that nothing happened: a count
  // still at 2 means no drop and no reconnect since.
  std::size_t count() {
    std::lock_guard lock(mu);
    return statuses.size();
  }
  // Gives a copy, so the caller can read it without the lock. Before the first status it gives a
  // made-up "connecting" one.
  RelayStatus last() {
    std::lock_guard lock(mu);
    return statuses.empty()
               ? RelayStatus{*RelayUrl::parse("https://none.example"), State::connecting, {}, {}}
               : statuses.back();
  }
  // The count check keeps last()'s made-up status from passing for a real "connecting". Taking the
  // lock twice does no harm, since the list never shrinks between the two calls.
  bool now(State state) { return count() > 0 && last().state == state; }
};

// A relay that takes TCP connections and closes each at once.
asio::awaitable<void> close_at_once(tcp::acceptor* acceptor, std::atomic<int>* accepted) {
  for (;;) {
    boost::system::error_code ec;
    // Errors come back in ec instead of as an exception, so closing the acceptor is what ends this
    // loop.
    auto socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The socket is closed by its destructor at the end of this round, after the count has gone
    // up.
    ++*accepted;
  }
}

// A relay that accepts any proof and then never answers; it counts the
// pings it reads.
asio::awaitable<void> mute_link(tcp::socket socket,
                                std::shared_ptr<const qor_relay::ServerIdentity> identity,
                                std::atomic<int>* pings) {
  auto stream = co_await qor_relay::TlsStream::accept(std::move(socket), identity);
  if (!stream) co_return;
  qor_relay::FrameReader reader;
  std::vector<std::uint8_t> buf(4096);
  bool proven = false;
  for (;;) {
    // There are three outcomes: an error ends the link, an empty result means more bytes are
    // needed, and otherwise there is a whole frame to handle.
    auto next = reader.next();
    if (!next) co_return;
    if (*next) {
      // The first frame is taken as the proof whatever it holds. Only later frames are looked at,
      // and only to count pings.
      if (!proven) {
        proven = true;
        if (!co_await (*stream)->write_all(*qor_relay::encode(qor_relay::Accepted{}))) co_return;
      } else if (std::holds_alternative<qor_relay::Ping>(**next)) {
        ++*pings;
      }
      // One read may bring several frames, so the reader is emptied before the socket is read
      // again.
      continue;
    }
    auto n = co_await (*stream)->read_some(buf);
    if (!n || *n == 0) co_return;
    reader.feed(std::span(buf.data(), *n));
  }
}

asio::awaitable<void> mute_relay(tcp::acceptor* acceptor,
                                 std::shared_ptr<const qor_relay::ServerIdentity> identity,
                                 std::atomic<int>* pings) {
  for (;;) {
    boost::system::error_code ec;
    auto socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Each link runs on its own, so the loop is back at accept while an earlier link is still
    // open, and a link that tries again is taken.
    qor_async::spawn(co_await asio::this_coro::executor,
                     mute_link(std::move(socket), identity, pings))
        .detach();
  }
}

class RelayLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qor_testkit::have_tool("/usr/bin/openssl")) GTEST_SKIP() << "no openssl on this machine";
    // The certificate is made out to the IP address because the links dial the relay by that
    // address and not by a name.
    ASSERT_EQ(qor_testkit::make_certificate(dir.path(), "relay", "IP:127.0.0.1"), "");
    auto id = qor_relay::ServerIdentity::load(dir.path() / "relay.pem", dir.path() / "relay.key");
    ASSERT_TRUE(id) << id.error().message;
    identity = *id;
    trust = *qor_relay::ClientTrust::load(dir.path() / "relay.pem");
    // Port 0 lets the system choose a free port, which is then read back into the url. The socket
    // listens from here on, before any relay serves it.
    acceptor.emplace(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    url = *RelayUrl::parse(fmt::format("https://127.0.0.1:{}", acceptor->local_endpoint().port()));
  }
  // The links stop first, so that none tries again while its relay goes away, and the runtime goes
  // last because the steps before it still need it. A skipped SetUp also ends here, hence the
  // checks for a server and an acceptor.
  ~RelayLinkTest() override {
    for (auto& l : links) l->stop();
    if (server) (void)rt.block_on(stop_server(server));
    if (acceptor) (void)rt.block_on(close_acceptor(&*acceptor));
    rt.shutdown(std::chrono::seconds(5));
  }
  // A plain call wrapped as a coroutine, the form block_on takes. The shared pointer is held by
  // value, so the server lives until the call is done.
  static asio::awaitable<void> stop_server(std::shared_ptr<qor_relay::RelayServer> s) {
    s->stop();
    co_return;
  }
  static asio::awaitable<void> close_acceptor(tcp::acceptor* a) {
    boost::system::error_code ec;
    a->close(ec);
    co_return;
  }
  // An empty set admits no key at all, while nullopt lifts the list and admits every key.
  static asio::awaitable<void> allow(std::shared_ptr<qor_relay::RelayServer> s,
                                     std::optional<std::set<qor_relay::PublicKey>> keys) {
    s->set_allowed(std::move(keys));
    co_return;
  }

  // The real relay, on its own (real) clock: its proof limit is not the
  // subject here.
  void run_real_relay() {
    server = qor_relay::RelayServer::make(identity, qor_clock::SystemClock::shared(), {},
                                          [](const qor_relay::LinkEvent&) {});
    rt.spawn(server->serve(*acceptor)).detach();
  }
  // Uses url and trust as they are at this moment, so a test that wants others must set them
  // before the call. The fixture keeps the link to stop it at the end.
  std::shared_ptr<RelayLink> link(std::uint8_t n, Seen& seen) {
    links.push_back(RelayLink::start(rt.executor(), url, secret_of(n), trust, clock, seen.hooks()));
    return links.back();
  }
  // The link's clock is moved only once the link waits on it (one wait at
  // a time: an attempt's limit, a ping's time, or the time to the next try).
  void advance(std::chrono::milliseconds d) {
    // Exactly one waiter is expected, so with two live links on this clock the wait would fail. A
    // failed assert here leaves only this function, with the clock unmoved.
    ASSERT_TRUE(qor_testkit::eventually([&] { return clock->listener_count() == 1; }));
    clock->advance(d);
  }

  qor_testkit::TempDir dir;
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  // Declared before the acceptor, which uses its executor: members are destroyed in reverse order,
  // so the runtime outlives it.
  qor_async::Runtime rt{{.workers = 2}};
  std::shared_ptr<const qor_relay::ServerIdentity> identity;
  std::shared_ptr<const qor_relay::ClientTrust> trust;
  std::optional<tcp::acceptor> acceptor;
  RelayUrl url = *RelayUrl::parse("https://127.0.0.1");
  std::shared_ptr<qor_relay::RelayServer> server;
  std::vector<std::shared_ptr<RelayLink>> links;
};

TEST_F(RelayLinkTest, ConnectsCarriesPacketsByKeyAndStaysUpWhilePingsAreAnswered) {
  run_real_relay();
  Seen a_seen;
  Seen b_seen;
  auto a = link(1, a_seen);
  auto b = link(2, b_seen);
  ASSERT_TRUE(qor_testkit::eventually([&] { return a_seen.now(State::connected); }));
  ASSERT_TRUE(qor_testkit::eventually([&] { return b_seen.now(State::connected); }));
  EXPECT_EQ(a_seen.statuses.front().state, State::connecting);
  EXPECT_EQ(a_seen.count(), 2u);

  const DeviceId a_id = public_key_of(secret_of(1));
  const DeviceId b_id = public_key_of(secret_of(2));
  const std::vector<std::uint8_t> packet(1'452, 0x5a);
  ASSERT_TRUE(a->send(b_id, packet));
  ASSERT_TRUE(qor_testkit::eventually([&] {
    std::lock_guard lock(b_seen.mu);
    return b_seen.packets.size() == 1;
  }));
  EXPECT_EQ(b_seen.packets[0].first, a_id);
  EXPECT_EQ(b_seen.packets[0].second, packet);
  // 1,452 bytes went through above and one byte more is turned down at the call, as is an empty
  // packet.
  EXPECT_FALSE(a->send(b_id, std::vector<std::uint8_t>(1'453)));
  EXPECT_FALSE(a->send(b_id, {}));

  const DeviceId nobody = public_key_of(secret_of(9));
  // send succeeds even though nobody holds this key: the absence is learned later, through the
  // not_here hook.
  ASSERT_TRUE(a->send(nobody, std::vector<std::uint8_t>{1}));
  ASSERT_TRUE(qor_testkit::eventually([&] {
    std::lock_guard lock(a_seen.mu);
    return a_seen.not_here == std::vector<DeviceId>{nobody};
  }));

  // The relay answers each ping, so a minute of pings changes nothing.
  b->stop();
  // With b stopped, a is the clock's only waiter, as advance needs. Each pong is awaited before
  // the next 15 s, so no ping is left unanswered: 4 x 15 s makes the minute.
  for (std::uint64_t i = 1; i <= 4; ++i) {
    advance(15s);
    ASSERT_TRUE(qor_testkit::eventually([&] { return a->pongs() == i; }));
  }
  // A second answer about the absent key shows that the link still carries frames both ways, not
  // merely that its status is unchanged.
  ASSERT_TRUE(a->send(nobody, std::vector<std::uint8_t>{2}));
  ASSERT_TRUE(qor_testkit::eventually([&] {
    std::lock_guard lock(a_seen.mu);
    return a_seen.not_here.size() == 2;
  }));
  EXPECT_EQ(a_seen.count(), 2u);
  EXPECT_TRUE(a_seen.now(State::connected));
  EXPECT_EQ(b_seen.count(), 2u);  // nothing after its stop
}

TEST_F(RelayLinkTest, ARefusalIsShownAndTriedAgainAfterAMinute) {
  run_real_relay();
  (void)rt.block_on(allow(server, std::set<qor_relay::PublicKey>{}));
  Seen seen;
  link(3, seen);
  ASSERT_TRUE(qor_testkit::eventually([&] { return seen.now(State::disconnected); }));
  const auto refused = seen.last();
  EXPECT_EQ(refused.refusal, "not_allowed");
  EXPECT_EQ(refused.failure, "this device is not on the relay's list");

  (void)rt.block_on(allow(server, std::nullopt));
  // The two moves add up to 60,000 ms. The first waits until the link has set its timer; the
  // second finds that same timer with 1 ms left.
  advance(59'999ms);
  clock->advance(1ms);
  ASSERT_TRUE(qor_testkit::eventually([&] { return seen.now(State::connected); }));
  EXPECT_EQ(seen.count(), 3u);  // connecting, refused, connected: no try in between
}

TEST_F(RelayLinkTest, FailedTriesComeAfterOneTwoFourUpToThirtySeconds) {
  std::atomic<int> accepted = 0;
  rt.spawn(close_at_once(&*acceptor, &accepted)).detach();
  Seen seen;
  link(4, seen);
  // The wait doubles from 1 s, and what would be 32 s after 16 s is held at 30 s.
  const std::chrono::milliseconds waits[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  int tries = 1;
  for (const auto wait : waits) {
    ASSERT_TRUE(qor_testkit::eventually([&] {
      // One "connecting" comes first and each failed try adds one "disconnected", so after the
      // third try there are 3 accepted connections and 4 statuses.
      return accepted == tries && seen.count() == static_cast<std::size_t>(tries) + 1;
    })) << "try "
        << tries;
    EXPECT_EQ(seen.last().state, State::disconnected);
    EXPECT_TRUE(seen.last().failure.has_value());
    EXPECT_FALSE(seen.last().refusal.has_value());
    advance(wait - 1ms);
    EXPECT_EQ(accepted, tries);
    clock->advance(1ms);
    ++tries;
  }
}

TEST_F(RelayLinkTest, TwoUnansweredPingsEndTheLinkAndItIsTriedAgain) {
  std::atomic<int> pings = 0;
  rt.spawn(mute_relay(&*acceptor, identity, &pings)).detach();
  Seen seen;
  link(5, seen);
  ASSERT_TRUE(qor_testkit::eventually([&] { return seen.now(State::connected); }));
  advance(15s);
  // The clock moves on only once the relay has read the ping, so each 15 s step stands for exactly
  // one ping.
  ASSERT_TRUE(qor_testkit::eventually([&] { return pings == 1; }));
  advance(15s);
  ASSERT_TRUE(qor_testkit::eventually([&] { return pings == 2; }));
  EXPECT_TRUE(seen.now(State::connected));
  // Pings go out at 15 s and 30 s. At 45 s, with both unanswered, the link gives up instead of
  // sending a third.
  advance(15s);
  ASSERT_TRUE(qor_testkit::eventually([&] { return seen.now(State::disconnected); }));
  EXPECT_EQ(seen.last().failure, "the relay stopped answering");
  advance(1s);
  // The four are connecting, connected, disconnected and connected. The relay accepts the new link
  // just as it did the first, one second after the loss.
  ASSERT_TRUE(qor_testkit::eventually([&] { return seen.count() == 4; }));
  EXPECT_TRUE(seen.now(State::connected));
}

TEST_F(RelayLinkTest, AnUntrustedRelayIsAFailureNotALink) {
  run_real_relay();
  ASSERT_EQ(qor_testkit::make_certificate(dir.path(), "other", "IP:127.0.0.1"), "");
  // Replaced before link() reads it. The running relay still shows relay.pem, which this other
  // certificate does not vouch for.
  trust = *qor_relay::ClientTrust::load(dir.path() / "other.pem");
  Seen seen;
  link(6, seen);
  ASSERT_TRUE(qor_testkit::eventually([&] { return seen.now(State::disconnected); }));
  // A refusal is the relay's own answer to a proof, and this link fails before it gets that far.
  EXPECT_FALSE(seen.last().refusal.has_value());
  EXPECT_FALSE(seen.last().failure->empty());
}

}  // namespace
}  // namespace qor_quic::detail
