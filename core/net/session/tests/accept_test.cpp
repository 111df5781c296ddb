// The accepting side of a session over real QUIC on 127.0.0.1: a Photo
// home's node context answers bare dialling endpoints of family devices
// and strangers; its waits run on a manual clock.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "qor/async/task.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/net/session/accept.hpp"
#include "qor/net/session/dial.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/testkit/log_capture.hpp"

namespace qor_net::session {
namespace {

using namespace std::chrono_literals;
namespace asio = qor_async::asio;
using qor_cbor::Map;
using testfamily::TestFamily;

// The two ends of one connection after its handshake. ep is also kept in eps, through which the
// fixture closes it.
struct Dialled {
  qor_quic::Endpoint ep;
  qor_quic::Connection conn;  // the dialler's
  qor_quic::Connection in;    // the acceptor's
};

// The members build on one another in the order of declaration: the record is taken before x_chain
// adds x to the family, and ctx needs the context, the record and the clock. Moving x_chain above
// record would change what the home knows.
struct AcceptFixture : ::testing::Test {
  asio::io_context ioc;
  TestFamily f;
  // Session waits run on this clock, while the QUIC endpoints below use the system clock. Packets
  // therefore move in real time, and a timeout fires only when a test advances this one.
  std::shared_ptr<qor_clock::ManualClock> clock = f.clock;
  qor_testkit::LogCapture& log = qor_testkit::LogCapture::get("qor_net::");
  const qor_crypto::device::SharedDeviceKeys x_keys = testfamily::device_keys(0x71);
  // The home's record, taken after the viewer's removal and before x was
  // added elsewhere: x is unknown to it, so only its chain can vouch for it.
  shared::SharedRecord record{[&] {
    f.write(f.home, {TestFamily::removal(TestFamily::id(f.viewer))});
    return f.record_for(TestFamily::id(f.home));
  }()};
  // Taken from the whole family, which has the entry adding x, unlike the home's record. A failure
  // throws because an initializer cannot use the fatal gtest assertions.
  std::vector<CertBytes> x_chain = [&] {
    f.write(f.home, {f.device_added(f.home, x_keys->signing_key(), testfamily::kViewer)});
    auto c = family::cert_chain(f.whole(), TestFamily::id(x_keys->signing_key()));
    if (!c) throw std::runtime_error(c.error().message());
    return *c;
  }();
  std::unique_ptr<node::NodeCtx> ctx = [&] {
    auto c = endpoint::free_builder(*f.home_keys, true, {"qor/record/1", "qor/backup/1"},
                                    qor_clock::SystemClock::shared());
    // Port 0 lets the system choose a free port; the dialling side reads the real one from
    // local_addrs.
    c.ipv4 = qor_quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    auto config = node::NetConfig::computer(3, "home");
    // The home supports this one feature, so it is the most that a session with it can agree on.
    config.features = {"fetch.range"};
    return std::make_unique<node::NodeCtx>(*qor_quic::Endpoint::bind(ioc.get_executor(), c),
                                           f.home_keys, f.genesis->family(), record, clock,
                                           std::move(config), std::nullopt,
                                           std::map<Alpn, std::shared_ptr<node::SessionHandler>>{});
  }();
  std::vector<qor_quic::Endpoint> eps;

  // The capture is reached through a static getter and may hold lines from before, and the tests
  // count lines exactly.
  AcceptFixture() { log.clear(); }
  // run_for returns early once no work is left, so the 30 seconds are a ceiling and not a fixed
  // delay.
  ~AcceptFixture() override {
    for (auto& e : eps) e.close();
    ctx->endpoint.close();
    // Until nothing is left to run: every close has gone through and every
    // task that waited on a connection has seen it end. A task left
    // suspended would hold its connection, and the endpoint, for ever.
    ioc.run_for(30s);
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    // Drives the io_context in short slices until the task ends, for at most 20 seconds of real
    // time. Nothing runs between such calls, so spawned work moves only while a test is in here,
    // in result or in pump.
    auto h = qor_async::spawn(ioc.get_executor(), std::move(body));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!h.is_finished() && std::chrono::steady_clock::now() < until) ioc.run_for(5ms);
    if (!h.is_finished()) throw std::runtime_error("the task did not end");
    auto r = h.wait_blocking();
    if (!r) throw std::runtime_error("the task failed");
    // A void task has no value to hand back, and for it the dereference would not suit the return
    // type.
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  // Lets pending work settle for 50 ms of real time; the manual clock stands still.
  void pump() { ioc.run_for(50ms); }

  // Makes a new endpoint for each call, so two calls with the same keys are two separate
  // connections from one device.
  Dialled dial(const qor_crypto::device::DeviceKeys& keys, std::string alpn) {
    auto c = endpoint::free_builder(keys, false, {}, qor_clock::SystemClock::shared());
    c.ipv4 = qor_quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    auto ep = *qor_quic::Endpoint::bind(ioc.get_executor(), c);
    eps.push_back(ep);
    return run([&]() -> asio::awaitable<Dialled> {
      using namespace asio::experimental::awaitable_operators;
      // Accept and connect are awaited together because each needs the other to make progress; one
      // after the other would hang.
      auto [in, out] = co_await (ctx->endpoint.accept() &&
                                 ep.connect(ctx->endpoint.id(), ctx->endpoint.local_addrs(), alpn));
      auto accepted = co_await in->handshake();
      co_return Dialled{ep, std::move(*out), accepted->connection};
    }());
  }

  using Accepting = qor_async::JoinHandle<std::expected<Session, NetError>>;
  // Starts the accept without driving it, which lets a test send frames or move the clock while it
  // is waiting.
  Accepting accepting(const Dialled& d, Alpn alpn) {
    return qor_async::spawn(ioc.get_executor(), accept(*ctx, d.in, d.in.peer(), alpn));
  }
  // The counterpart of run for a task already started. A failed session is returned as a value for
  // the test to inspect; only a task that hangs throws.
  std::expected<Session, NetError> result(Accepting& h) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!h.is_finished() && std::chrono::steady_clock::now() < until) ioc.run_for(5ms);
    if (!h.is_finished()) throw std::runtime_error("accept did not end");
    return std::move(*h.wait_blocking());
  }
  // Advances the manual clock once the handshake has reached its wait.
  void wait_out(std::chrono::milliseconds d) {
    // The wait must be registered before the clock moves, or its deadline would be counted from
    // the later time and the advance would not reach it.
    pump();
    clock->advance(d);
  }

  // A Hello that fits this family and has no clock difference; tests change the single field they
  // are about. Without a chain, the peer has to be known from the record.
  msg::Hello hello(std::vector<CertBytes> chain = {}) {
    msg::Hello h;
    h.name = "dialler";
    h.device_kind = 4;
    h.role = 2;
    h.family = f.genesis->family();
    h.certs = std::move(chain);
    h.clock_ms = clock->wall_ms();
    return h;
  }
  // The stream is returned as well, since the answer comes back on it.
  qor_quic::BiStream send_first(Dialled& d, const Map& m) {
    return run([&]() -> asio::awaitable<qor_quic::BiStream> {
      auto bi = co_await d.conn.open_bi();
      (void)co_await frame::write_frame(bi->send, m);
      co_return std::move(*bi);
    }());
  }
  // A control stream with half a length prefix on it: the stream is seen,
  // no frame is complete.
  qor_quic::BiStream half_frame(Dialled& d) {
    return run([&]() -> asio::awaitable<qor_quic::BiStream> {
      auto bi = co_await d.conn.open_bi();
      const std::uint8_t half[2] = {0, 0};
      (void)co_await bi->send.write_all(half);
      co_return std::move(*bi);
    }());
  }
  // A failed read and a finished stream both give nullopt, so a false result means that no message
  // came, not why.
  std::optional<Map> read(qor_quic::BiStream& bi) {
    auto r = run(frame::read_frame(bi.recv, frame::max_frame));
    return r ? *r : std::nullopt;
  }
  // Also checks that the other side closed with an application code, so a timeout or a transport
  // error cannot pass for the expected number.
  std::uint64_t close_code_at(const Dialled& d) {
    auto closed = run(d.conn.closed());
    EXPECT_EQ(closed.reason.kind, qor_quic::CloseKind::peer_application);
    return closed.reason.code;
  }
  // Throws instead of asserting because it must return a value, so a missing answer ends the test
  // at once.
  static msg::ErrorMsg error_of(const std::optional<Map>& m) {
    if (!m) throw std::runtime_error("no message");
    auto e = msg::ErrorMsg::from_map(*m);
    if (!e) throw std::runtime_error("not an Error");
    return *e;
  }
};

TEST_F(AcceptFixture, MemberGetsWelcomeWithAgreedFeatures) {
  auto d = dial(*f.mirror_keys, "qor/record/1");
  auto h = accepting(d, Alpn::record);
  msg::Hello hi = hello();
  // The home does not support x, so what both sides share is fetch.range alone.
  hi.features = {"fetch.range", "x"};
  hi.addresses = {"198.51.100.7:4000"};
  auto bi = send_first(d, hi.to_map());
  auto s = result(h);
  ASSERT_TRUE(s) << s.error().message();
  auto w = msg::Welcome::from_map(*read(bi));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->features, std::vector<std::string>{"fetch.range"});
  EXPECT_EQ(w->device_kind, 4u);
  // The Welcome carries the home's role, 1, while the session's PeerInfo below carries the
  // Mirror's, 2.
  EXPECT_EQ(w->role, 1u);
  EXPECT_EQ(w->path, 1u);
  EXPECT_EQ(w->clock_ms, clock->wall_ms());
  EXPECT_FALSE(w->certs.empty());
  const PeerInfo& p = s->peer();
  EXPECT_EQ(p.features, std::vector<std::string>{"fetch.range"});
  EXPECT_EQ(p.admission, Admission::Member);
  EXPECT_EQ(p.role_code, 2u);
  EXPECT_EQ(p.announces, 1u);
  EXPECT_EQ(p.name, "dialler");
  EXPECT_EQ(p.addresses, hi.addresses);
  // Accepting also fills the address book for the dialler, which had no part in it before the
  // Hello.
  EXPECT_NE(ctx->addresses.entries(TestFamily::id(f.mirror)), nullptr);
  EXPECT_EQ(log.with_message("session open (accepted)").size(), 1u);
}

// The same device shows the same chain twice and only the protocol differs: the record protocol
// opens a provisional session, the backup protocol answers membership_pending. The inner scope
// ends the first session before the second dial.
TEST_F(AcceptFixture, ProvisionalOnlyOnTheRecordProtocol) {
  {
    auto d = dial(*x_keys, "qor/record/1");
    auto h = accepting(d, Alpn::record);
    auto bi = send_first(d, hello(x_chain).to_map());
    auto s = result(h);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->peer().admission, Admission::Provisional);
    EXPECT_TRUE(msg::Welcome::from_map(*read(bi)));
  }
  auto d = dial(*x_keys, "qor/backup/1");
  auto h = accepting(d, Alpn::backup);
  auto bi = send_first(d, hello(x_chain).to_map());
  auto s = result(h);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().error_code(), ErrorCode::membership_pending);
  EXPECT_EQ(error_of(read(bi)).code, ErrorCode::membership_pending);
}

TEST_F(AcceptFixture, ClockSkewWarnsAboveOneDayOnly) {
  struct Case {
    std::int64_t apart_ms;
    bool warned;
  };
  // One day is 86,400,000 ms. Exactly that much passes without a warning, and one millisecond more
  // brings one.
  for (const Case c : {Case{86'400'001, true}, Case{86'400'000, false}}) {
    SCOPED_TRACE(c.apart_ms);
    auto d = dial(*f.mirror_keys, "qor/record/1");
    auto h = accepting(d, Alpn::record);
    msg::Hello hi = hello();
    hi.clock_ms = clock->wall_ms() + static_cast<std::uint64_t>(c.apart_ms);
    auto bi = send_first(d, hi.to_map());
    auto s = result(h);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(msg::Welcome::from_map(*read(bi)));
    // The warning follows the Welcome on the same stream, which is why this is the second read.
    if (c.warned) {
      auto e = error_of(read(bi));
      EXPECT_EQ(e.code, ErrorCode::clock_skew);
      EXPECT_FALSE(e.fatal);
    }
    // Both cases use the same peer and record, so the order counts: the first marks the peer as
    // skewed, and the second, within the limit, must clear the mark.
    EXPECT_EQ(record.clock_skewed_peers().size(), c.warned ? 1u : 0u);
  }
}

TEST_F(AcceptFixture, NoStreamWithinTenSecondsClosesWithTimeout) {
  auto d = dial(*f.mirror_keys, "qor/record/1");
  auto h = accepting(d, Alpn::record);
  // One millisecond short of the limit the accept must still be waiting. The pump after it gives a
  // timer that fired too early the chance to show.
  wait_out(9'999ms);
  pump();
  EXPECT_FALSE(h.is_finished());
  clock->advance(1ms);
  auto s = result(h);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no answer in time: hello");
  // No stream was opened, so there is nowhere to write an Error and the close code alone tells the
  // dialler.
  EXPECT_EQ(close_code_at(d), 8u);
}

// The local error is the same as with no stream at all, but here a control stream exists, so the
// dialler also gets a readable Error with a text.
TEST_F(AcceptFixture, SilentControlStreamGetsNoHello) {
  auto d = dial(*f.mirror_keys, "qor/record/1");
  auto h = accepting(d, Alpn::record);
  auto bi = half_frame(d);
  wait_out(10s);
  auto s = result(h);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no answer in time: hello");
  auto e = error_of(read(bi));
  EXPECT_EQ(e.code, ErrorCode::timeout);
  EXPECT_EQ(e.message, "no hello");
}

TEST_F(AcceptFixture, BadFirstFrames) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;  // raw, else the map
    std::optional<Map> map;
    ErrorCode code;
    std::optional<std::string> text;
  };
  msg::Welcome w;
  // The third case sends a bare length prefix: 0x00100001 is 1,048,577, one byte over 1 MiB. No
  // body follows, so the refusal must come from the length alone.
  const std::vector<Case> cases = {
      {"a Welcome first", {}, w.to_map(), ErrorCode::malformed, "the first message must be hello"},
      {"an unknown type",
       {},
       Map{}.with(0u, 99u),
       ErrorCode::malformed,
       "the first message must be hello"},
      {"a frame over 1 MiB",
       {0x00, 0x10, 0x00, 0x01},
       std::nullopt,
       ErrorCode::limit_exceeded,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = dial(*f.mirror_keys, "qor/record/1");
    auto h = accepting(d, Alpn::record);
    auto bi = run([&]() -> asio::awaitable<qor_quic::BiStream> {
      auto bi = co_await d.conn.open_bi();
      if (c.map) {
        (void)co_await frame::write_frame(bi->send, *c.map);
      } else {
        (void)co_await bi->send.write_all(c.bytes);
      }
      co_return std::move(*bi);
    }());
    auto s = result(h);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().error_code(), c.code);
    auto e = error_of(read(bi));
    EXPECT_EQ(e.code, c.code);
    EXPECT_TRUE(e.fatal);
    // An empty expectation is checked too: the Error for an oversized frame carries no text.
    EXPECT_EQ(e.message, c.text);
  }
}

// A stream finished without a byte is told apart from a bad frame by its kind, peer_closed,
// although its code is malformed as well.
TEST_F(AcceptFixture, EmptyFinishedStreamIsPeerClosed) {
  auto d = dial(*f.mirror_keys, "qor/record/1");
  auto h = accepting(d, Alpn::record);
  auto bi = run([&]() -> asio::awaitable<qor_quic::BiStream> {
    auto bi = co_await d.conn.open_bi();
    (void)bi->send.finish();
    co_return std::move(*bi);
  }());
  auto s = result(h);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), NetError::Kind::peer_closed);
  EXPECT_EQ(s.error().error_code(), ErrorCode::malformed);
}

TEST_F(AcceptFixture, StrangerAnsweredOncePerTenSeconds) {
  const auto stranger = testfamily::device_keys(0x61);
  // Each attempt dials from a new endpoint with the same key, so the limit has to hold across
  // connections.
  auto attempt = [&](bool answered) {
    auto d = dial(*stranger, "qor/record/1");
    auto h = accepting(d, Alpn::record);
    auto bi = send_first(d, hello().to_map());
    auto s = result(h);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().error_code(), ErrorCode::not_member);
    if (answered) {
      EXPECT_EQ(error_of(read(bi)).code, ErrorCode::not_member);
    } else {
      // An unanswered stranger reads no message, yet the connection is still closed with the same
      // code as an answered one.
      EXPECT_FALSE(read(bi));
    }
    EXPECT_EQ(close_code_at(d), 10u);
  };
  // On the manual clock the attempts fall at 0, 9, 9 and 10 seconds. The last is answered one
  // second after a silent one, so silent refusals do not restart the ten seconds.
  attempt(true);
  clock->advance(9s);
  attempt(false);
  attempt(false);
  clock->advance(1s);
  attempt(true);
  const auto lines = log.with_message("hello refused");
  // All four attempts are logged, the silent ones too; the answered field tells them apart.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].fields.at("answered"), "false");
  EXPECT_EQ(lines[0].fields.at("code"), "not_member");
}

// The fixture's record already holds the viewer's removal. The Error must carry that entry as
// bytes under key 6, where RemovalSink::take looks for it.
TEST_F(AcceptFixture, RemovedDeviceGetsItsRemoval) {
  auto d = dial(*f.viewer_keys, "qor/record/1");
  auto h = accepting(d, Alpn::record);
  auto bi = send_first(d, hello().to_map());
  auto s = result(h);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().error_code(), ErrorCode::device_removed);
  auto e = error_of(read(bi));
  EXPECT_EQ(e.code, ErrorCode::device_removed);
  ASSERT_TRUE(e.details);
  const auto* entry = e.details->get(qor_cbor::Value(6u));
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(entry->as_bytes(), nullptr);
}

TEST_F(AcceptFixture, ASecondStreamBeforeTheWelcomeIsRefusedAndTheHandshakeGoesOn) {
  auto d = dial(*f.mirror_keys, "qor/record/1");
  auto h = accepting(d, Alpn::record);
  // Encoded once and sent in two parts, two bytes now and the rest later, so the handshake stays
  // open in between.
  const auto bytes = *frame::encode_frame(hello().to_map());
  const std::span<const std::uint8_t> all(bytes.data(), bytes.size());
  // Two bytes of the Hello: the control stream is seen, no frame is whole.
  auto control = run([&]() -> asio::awaitable<qor_quic::BiStream> {
    auto bi = co_await d.conn.open_bi();
    (void)co_await bi->send.write_all(all.first(2));
    co_return std::move(*bi);
  }());
  // A QUIC peer learns of a new stream from its first data, so a byte is written before the read.
  // The refusal then comes back as the read's error, with the guard's code 5.
  auto refused = run([&]() -> asio::awaitable<std::optional<std::uint64_t>> {
    auto bi = co_await d.conn.open_bi();
    const std::uint8_t one[1] = {1};
    (void)co_await bi->send.write_all(one);
    std::uint8_t buf[8];
    auto r = co_await bi->recv.read_some(buf);
    if (r) co_return std::nullopt;
    co_return r.error().app_code();
  }());
  EXPECT_EQ(refused, std::optional<std::uint64_t>(5u));
  // Refusing the second stream must neither end nor complete the handshake; the rest of the Hello
  // below does that.
  EXPECT_FALSE(h.is_finished());
  run([&]() -> asio::awaitable<void> { (void)co_await control.send.write_all(all.subspan(2)); }());
  auto s = result(h);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(msg::Welcome::from_map(*read(control)));
}

// A Mirror's node context dialling: the home's node context, or a bare
// endpoint with the home's key that answers as each test says.
struct DialFixture : AcceptFixture {
  // Offers one feature the home lacks, so agreement has something to leave out. Its record is a
  // snapshot from before anything a test writes later.
  std::unique_ptr<node::NodeCtx> mirror =
      ctx_of(f.mirror_keys, f.record_for(TestFamily::id(f.mirror)), {"fetch.range", "x"});
  DeviceId home = TestFamily::id(f.home);

  std::unique_ptr<node::NodeCtx> ctx_of(const qor_crypto::device::SharedDeviceKeys& keys,
                                        FamilyRecord r, std::vector<std::string> features,
                                        bool announce = true) {
    auto c = endpoint::free_builder(*keys, false, {}, qor_clock::SystemClock::shared());
    c.ipv4 = qor_quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    auto config = node::NetConfig::computer(3, "mirror");
    config.features = std::move(features);
    config.announce = announce;
    auto ep = *qor_quic::Endpoint::bind(ioc.get_executor(), c);
    // This member's context is destroyed before the base destructor runs, so the endpoint is also
    // kept here, where that destructor can close it.
    eps.push_back(ep);
    return std::make_unique<node::NodeCtx>(
        ep, keys, f.genesis->family(), shared::SharedRecord{std::move(r)}, clock, std::move(config),
        std::nullopt, std::map<Alpn, std::shared_ptr<node::SessionHandler>>{});
  }
  // Enters the endpoint's addresses in the Mirror's book under the home's id, whoever really
  // answers there. Call it before closing the endpoint.
  void knows(const qor_quic::Endpoint& ep) {
    for (const auto& a : ep.local_addrs()) {
      mirror->addresses.learn(home, endpoint::to_book(a), 2, clock->wall_ms());
    }
  }
  // With no keys given it answers as the home, so the dialler finds the identity it expects while
  // the test plays the protocol by hand.
  qor_quic::Endpoint raw_home(const qor_crypto::device::DeviceKeys* keys = nullptr,
                              std::string alpn = "qor/record/1") {
    auto c = endpoint::free_builder(keys ? *keys : *f.home_keys, true, {std::move(alpn)},
                                    qor_clock::SystemClock::shared());
    c.ipv4 = qor_quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    auto ep = *qor_quic::Endpoint::bind(ioc.get_executor(), c);
    eps.push_back(ep);
    return ep;
  }
  using Dialling = qor_async::JoinHandle<std::expected<Session, NetError>>;
  // Only starts the dial. The test then acts as the acceptor and collects the outcome with result.
  Dialling dialling(Alpn alpn) {
    return qor_async::spawn(ioc.get_executor(), session::dial(*mirror, home, alpn));
  }
  // A Welcome as an acceptor of `role` (record role code) sends it.
  msg::Welcome welcome_as(std::uint64_t role) {
    // The clock equals the dialler's, so no skew warning arises unless a test changes it.
    msg::Welcome w;
    w.name = "acceptor";
    w.device_kind = 4;
    w.role = role;
    w.clock_ms = clock->wall_ms();
    w.path = 1;
    return w;
  }
  // The raw acceptor's side: the connection and the dialler's Hello.
  struct RawIn {
    qor_quic::Connection conn;
    qor_quic::BiStream bi;
    Map hello;
  };
  // Plays the acceptor up to the Hello and answers nothing. The dial must already be spawned, or
  // there is nothing to accept. The stream is returned for the test's own answer.
  RawIn take_hello(qor_quic::Endpoint& ep) {
    return run([&]() -> asio::awaitable<RawIn> {
      auto in = co_await ep.accept();
      auto hs = co_await in->handshake();
      auto bi = co_await hs->connection.accept_bi();
      auto m = co_await frame::read_frame(bi->recv, frame::max_frame);
      co_return RawIn{hs->connection, std::move(*bi), std::move(**m)};
    }());
  }
};

TEST_F(DialFixture, BothSidesAgreeOnFeatures) {
  knows(ctx->endpoint);
  auto d = dialling(Alpn::record);
  // The dial started above runs on the same io_context, so driving the accepting side carries both
  // through the handshake.
  auto a = run([&]() -> asio::awaitable<std::expected<Session, NetError>> {
    auto in = co_await ctx->endpoint.accept();
    auto hs = co_await in->handshake();
    co_return co_await accept(*ctx, hs->connection, hs->connection.peer(), Alpn::record);
  }());
  ASSERT_TRUE(a) << a.error().message();
  auto s = result(d);
  ASSERT_TRUE(s) << s.error().message();
  // The Mirror offers fetch.range and x, the home fetch.range. Both ends must arrive at the same
  // list without x.
  EXPECT_EQ(s->peer().features, std::vector<std::string>{"fetch.range"});
  EXPECT_EQ(a->peer().features, std::vector<std::string>{"fetch.range"});
  EXPECT_EQ(s->peer().admission, Admission::Member);
  EXPECT_EQ(s->peer().role_code, 1u);
  EXPECT_FALSE(s->peer().announces);
  EXPECT_TRUE(s->dialled());
  const auto* entries = mirror->addresses.entries(home);
  ASSERT_NE(entries, nullptr);
  // A session that opens is also noted as a success in the dialler's address book.
  EXPECT_TRUE(entries->front().last_success_ms);
  EXPECT_EQ(log.with_message("session open (dialled)").size(), 1u);
}

// With neither an address nor a relay the dial fails before any wait, so the clock is not moved.
// The failure must not create an entry in the book.
TEST_F(DialFixture, NoAddressWhileLocalOnly) {
  auto d = dialling(Alpn::record);
  auto s = result(d);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no address is known for this device");
  EXPECT_EQ(mirror->addresses.entries(home), nullptr);
}

TEST_F(DialFixture, EveryCandidateFailingCountsOnce) {
  // Two ports where nothing answers: the dial time passes.
  auto quiet = raw_home();
  // The addresses are learned while the endpoint is open; closing it next leaves a port that was
  // real but no longer answers.
  knows(quiet);
  quiet.close();
  mirror->addresses.learn(
      home, endpoint::to_book(qor_quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 9)), 2,
      clock->wall_ms());
  auto d = dialling(Alpn::record);
  wait_out(20s);
  auto s = result(d);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), NetError::Kind::connect);
  // One dial tried several addresses, and each of them counts a single failure.
  for (const auto& e : *mirror->addresses.entries(home)) EXPECT_EQ(e.failures, 1u);
}

TEST_F(DialFixture, Answers) {
  struct Case {
    std::string name;
    std::optional<Map> answer;  // none: silence
    std::string error;
    std::optional<std::uint64_t> close;  // the code the raw side sees, if closed
    std::optional<ErrorCode> sent_back;  // a fatal Error the raw side receives
  };
  msg::Hello hello_back;
  // Silence closes the connection with code 8. A refusal is not answered and closes with 0. A
  // Hello in place of a Welcome is answered with a fatal malformed Error, and its close code is
  // not checked.
  const std::vector<Case> cases = {
      {"silence", std::nullopt, "no answer in time: welcome", 8u, std::nullopt},
      {"not_member", msg::ErrorMsg(ErrorCode::not_member, true).to_map(), "", 0u, std::nullopt},
      {"a Hello", hello_back.to_map(), "unexpected message: message type 1 instead of welcome",
       std::nullopt, ErrorCode::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = raw_home();
    // Each round has its own endpoint, so the addresses of earlier rounds are cleared; otherwise
    // the dial would also try those.
    mirror->addresses = addrbook::AddressBook{};
    knows(raw);
    auto d = dialling(Alpn::record);
    auto in = take_hello(raw);
    if (c.answer) {
      run(frame::write_frame(in.bi.send, *c.answer));
    } else {
      wait_out(10s);
    }
    auto s = result(d);
    ASSERT_FALSE(s);
    if (!c.error.empty()) {
      EXPECT_EQ(s.error().message(), c.error);
    }
    if (c.name == "not_member") {
      EXPECT_EQ(s.error().kind(), NetError::Kind::refused);
      // The dialler does not answer an Error with one of its own.
      EXPECT_FALSE(read(in.bi));
    }
    if (c.sent_back) {
      EXPECT_EQ(error_of(read(in.bi)).code, *c.sent_back);
    }
    if (c.close) {
      auto closed = run(in.conn.closed());
      EXPECT_EQ(closed.reason.code, *c.close);
    }
  }
}

TEST_F(DialFixture, HelloSaysWhetherTheNodeAnnounces) {
  // No connection is needed, as dial_hello only builds the message. With announce off, keys 11 and
  // 17 are missing from the map instead of carrying a value.
  auto quiet = ctx_of(f.mirror_keys, f.record_for(TestFamily::id(f.mirror)), {}, false);
  const Local l{{}, {}, Role::mirror};
  const Map m = dial_hello(*quiet, l, 5).to_map();
  EXPECT_EQ(m.get(qor_cbor::Value(5u))->as_uint(), 1u);
  EXPECT_EQ(m.get(qor_cbor::Value(11u)), nullptr);
  EXPECT_EQ(m.get(qor_cbor::Value(17u)), nullptr);
  EXPECT_EQ(dial_hello(*mirror, l, 5).announces, 2u);
}

TEST_F(DialFixture, ARemovalFromTheAcceptorIsStored) {
  const auto mirror_id = TestFamily::id(f.mirror);
  // Written after the Mirror took its record, so the Mirror can learn of its removal only through
  // the Error sent below.
  const auto removal = f.write(f.home, {TestFamily::removal(mirror_id)});
  auto raw = raw_home();
  knows(raw);
  auto d = dialling(Alpn::record);
  auto in = take_hello(raw);
  msg::ErrorMsg told(ErrorCode::device_removed, true);
  told.details = Map{}.with(6u, qor_cbor::Value(std::span<const std::uint8_t>(
                                    removal[0].bytes().data(), removal[0].bytes().size())));
  run(frame::write_frame(in.bi.send, told.to_map()));
  auto s = result(d);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), NetError::Kind::refused);
  EXPECT_EQ(s.error().error_code(), ErrorCode::device_removed);
  // The dial fails, but it must leave the removal in the Mirror's own record.
  EXPECT_TRUE(mirror->record.read(
      [&](const FamilyRecord& r) { return r.state().removal(mirror_id).has_value(); }));
  EXPECT_EQ(run(in.conn.closed()).reason.code, 0u);
}

// A Viewer may pull replicas from the Photo home, not from a Mirror: the
// Viewer's own record decides, whatever the acceptor let through.
TEST_F(DialFixture, AViewersReplicaDialFollowsTheRoleItsRecordGives) {
  const auto x_id = TestFamily::id(x_keys->signing_key());
  // The record is taken after x was added, so this viewer knows its own role and those of the two
  // acceptors.
  auto viewer = ctx_of(x_keys, f.record_for(x_id), {});
  struct Case {
    const qor_crypto::device::DeviceKeys* acceptor;
    std::uint64_t role;
    bool opens;
  };
  for (const Case c : {Case{f.mirror_keys.get(), testfamily::kMirror, false},
                       Case{f.home_keys.get(), testfamily::kPhotoHome, true}}) {
    SCOPED_TRACE(c.role);
    const auto peer = TestFamily::id(c.acceptor->signing_key());
    auto raw = raw_home(c.acceptor, "qor/replica/1");
    for (const auto& a : raw.local_addrs()) {
      viewer->addresses.learn(peer, endpoint::to_book(a), 2, clock->wall_ms());
    }
    // Dialled directly, because the dialling helper is tied to the Mirror's context and the home's
    // id.
    auto d = qor_async::spawn(ioc.get_executor(), session::dial(*viewer, peer, Alpn::replica));
    auto in = take_hello(raw);
    // The role in the Welcome matches the acceptor's, so the refusal in the first case is about
    // what the role permits and not about a false claim.
    run(frame::write_frame(in.bi.send, welcome_as(c.role).to_map()));
    auto s = result(d);
    if (c.opens) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(s->peer().role_code, testfamily::kPhotoHome);
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().error_code(), ErrorCode::role_not_allowed);
    auto e = error_of(read(in.bi));
    EXPECT_EQ(e.code, ErrorCode::role_not_allowed);
    EXPECT_TRUE(e.fatal);
    // The dialler ends this itself: first a fatal Error on the stream, then the close with code
    // 14.
    EXPECT_EQ(run(in.conn.closed()).reason.code, 14u);
  }
}

TEST_F(DialFixture, ASkewedAcceptorIsWarnedAndTheSessionOpens) {
  auto raw = raw_home();
  knows(raw);
  auto d = dialling(Alpn::record);
  auto in = take_hello(raw);
  msg::Welcome w = welcome_as(testfamily::kPhotoHome);
  // One millisecond over a day, the same limit as on the accepting side. Here the dialler sends
  // the warning and still opens the session.
  w.clock_ms = clock->wall_ms() + 86'400'001;
  run(frame::write_frame(in.bi.send, w.to_map()));
  auto s = result(d);
  ASSERT_TRUE(s) << s.error().message();
  auto e = error_of(read(in.bi));
  EXPECT_EQ(e.code, ErrorCode::clock_skew);
  EXPECT_FALSE(e.fatal);
  EXPECT_EQ(mirror->record.clock_skewed_peers().size(), 1u);
}

TEST_F(DialFixture, WithARelayAndNoAddressTheRelayIsOffered) {
  // The relay is the only way offered, as the address book stays empty. The dial has to get as far
  // as a connect and fail there.
  mirror->relay.set(*qor_quic::RelayUrl::parse("https://relay.example.net/"));
  auto d = dialling(Alpn::record);
  auto s = result(d);
  ASSERT_FALSE(s);
  // Not turned away for want of an address: the connect went to the relay.
  EXPECT_EQ(s.error().kind(), NetError::Kind::connect);
  EXPECT_NE(s.error().message(), "no address is known for this device");
  EXPECT_EQ(mirror->addresses.entries(home), nullptr);
}

// Faults in the middle of a handshake end it at once, each side with its
// error, and leave no task waiting (the fixture runs until no work is left;
// the leak checker sees whatever stayed suspended).
TEST_F(DialFixture, FaultsMidHandshakeEndTheDialAtOnce) {
  // The case that closes the Mirror's own endpoint comes last, because no further dial can start
  // from it.
  for (const bool own_endpoint : {false, true}) {
    SCOPED_TRACE(own_endpoint);
    auto raw = raw_home();
    mirror->addresses = addrbook::AddressBook{};
    knows(raw);
    auto d = dialling(Alpn::record);
    auto in = take_hello(raw);
    if (own_endpoint) {
      mirror->endpoint.close();
    } else {
      in.conn.close(50, "");
    }
    auto s = result(d);  // no time passes on the clock
    ASSERT_FALSE(s);
    // The manual clock stands still, so a no_answer would mean that the fault had been taken for
    // silence.
    EXPECT_NE(s.error().kind(), NetError::Kind::no_answer) << s.error().message();
    if (!own_endpoint) {
      // The code with which the acceptor closed must be readable in the error's text.
      EXPECT_NE(s.error().message().find("50"), std::string::npos) << s.error().message();
    }
  }
}

TEST_F(AcceptFixture, TheEndpointClosedWhileWaitingForTheHello) {
  auto d = dial(*f.mirror_keys, "qor/record/1");
  auto h = accepting(d, Alpn::record);
  auto bi = half_frame(d);
  // Lets the accept see the half frame and settle into its wait, so that the close below strikes
  // during the wait and not before it.
  pump();
  EXPECT_FALSE(h.is_finished());
  ctx->endpoint.close();
  auto s = result(h);  // no time passes on the clock
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().kind(), NetError::Kind::no_answer) << s.error().message();
  // The dialler sees the endpoint's own close, code 0, and not the 8 of a timed-out handshake.
  EXPECT_EQ(close_code_at(d), 0u);
}

}  // namespace
}  // namespace qor_net::session
