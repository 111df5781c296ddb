// The recovery listener over real QUIC on 127.0.0.1: bare endpoints of
// family devices speak the sender's side frame by frame, a member's node
// dials it through the session layer, and the listener's waits run on the
// family's manual clock (the QUIC layer keeps real time).

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <thread>

#include "qor/async/runtime.hpp"
#include "qor/async/task.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/recordsync/exchange.hpp"
#include "qor/net/recover/listener.hpp"
#include "qor/net/session/dial.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/net/testfamily/udp_gate.hpp"
#include "qor/record/family/store/dir.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_net::recover {
namespace {

using namespace std::chrono_literals;
namespace asio = qor_async::asio;
using codes::Alpn;
using codes::ErrorCode;
using qor_cbor::Map;
using testfamily::TestFamily;

// One family device speaking for itself on a bare endpoint.
struct Sender {
  qor_quic::Connection conn;
  qor_quic::BiStream control;
};

struct ListenerFixture : ::testing::Test {
  qor_async::Runtime rt{{.workers = 2}};
  TestFamily f;
  std::shared_ptr<qor_clock::ManualClock> clock = f.clock;
  qor_testkit::LogCapture& log = qor_testkit::LogCapture::get("qor_net::");
  const qor_crypto::device::SharedDeviceKeys me_keys = testfamily::device_keys(0x71);
  const DeviceId me = TestFamily::id(me_keys->signing_key());
  std::optional<RecoveryListener> listener;
  std::vector<qor_quic::Endpoint> eps;
  std::deque<Sender> senders;

  ListenerFixture() { log.clear(); }
  ~ListenerFixture() override {
    if (listener) run(RecoveryListener::close(std::move(*listener)));
    for (auto& e : eps) e.close();
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    auto r = rt.spawn(std::move(a)).wait_blocking();
    if (!r) throw std::runtime_error("the task failed");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  // Waits (in real time, for the listener's own tasks) until `done` holds.
  static void eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    bool met = done();
    while (!met && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
      met = done();
    }
    ASSERT_TRUE(met);
  }

  RecoveryConfig config() {
    RecoveryConfig c;
    c.family = f.genesis->family();
    c.root = f.root.public_key();
    c.own_cert = f.cert(f.root, me_keys->signing_key(), testfamily::kPhotoHome);
    c.keys = me_keys;
    c.clock = clock;
    c.net = node::NetConfig::computer(1, "restoring");
    c.net.ipv4 = {127, 0, 0, 1};
    c.net.port = 0;
    c.net.ipv6 = false;
    c.net.transport_clock = qor_clock::SystemClock::shared();
    return c;
  }
  void bind() {
    auto l = run(RecoveryListener::bind(config()));
    if (!l) throw std::runtime_error(l.error().message());
    listener.emplace(std::move(*l));
  }
  std::vector<qor_quic::SocketAddr> addrs() const { return listener->bound_addrs(); }

  qor_quic::Endpoint endpoint_of(const qor_crypto::device::DeviceKeys& keys) {
    auto c = endpoint::free_builder(keys, false, {}, qor_clock::SystemClock::shared());
    c.ipv4 = qor_quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    auto ep = *qor_quic::Endpoint::bind(rt.executor(), c);
    eps.push_back(ep);
    return ep;
  }
  std::expected<qor_quic::Connection, qor_quic::Error> connect(
      const qor_crypto::device::DeviceKeys& keys, std::string alpn) {
    auto ep = endpoint_of(keys);
    return run(ep.connect(listener->id(), addrs(), alpn));
  }

  msg::Hello hello_of(const DeviceId& device) {
    msg::Hello h;
    h.name = "sender";
    h.device_kind = 2;
    h.role = 1;
    h.family = f.genesis->family();
    h.certs = *family::cert_chain(f.whole(), device);
    h.clock_ms = clock->wall_ms();
    return h;
  }
  // Connects, sends the Hello and keeps the connection; the answer is read
  // with `read`.
  Sender& says_hello(const qor_crypto::device::SharedDeviceKeys& keys, msg::Hello h) {
    auto c = connect(*keys, "qor/record/1");
    if (!c) throw std::runtime_error(c.error().message());
    auto bi = run([&]() -> asio::awaitable<qor_quic::BiStream> {
      auto s = co_await c->open_bi();
      (void)co_await frame::write_frame(s->send, h.to_map());
      co_return std::move(*s);
    }());
    return senders.emplace_back(Sender{*c, std::move(bi)});
  }
  Sender& welcomed(const qor_crypto::device::SharedDeviceKeys& keys) {
    auto& s = says_hello(keys, hello_of(TestFamily::id(keys->signing_key())));
    auto w = read(s);
    if (!w || !msg::Welcome::from_map(*w)) throw std::runtime_error("no welcome");
    return s;
  }
  std::optional<Map> read(Sender& s) {
    auto r = run(frame::read_frame(s.control.recv, frame::max_frame));
    return r ? *r : std::nullopt;
  }
  void send(Sender& s, const Map& m) {
    auto r = run(frame::write_frame(s.control.send, m));
    if (!r) throw std::runtime_error("could not send");
  }
  static std::optional<msg::ErrorMsg> error_of(const std::optional<Map>& m) {
    if (!m) return std::nullopt;
    auto e = msg::ErrorMsg::from_map(*m);
    if (!e) return std::nullopt;
    return *e;
  }
  static Map summary_with(const DeviceId& log, std::uint64_t count) {
    return msg::Summary::make({msg::SummaryLog{log, count, {}}}, msg::Summary::kind_all_logs)
        .to_map();
  }
  static Map last_batch(const DeviceId& log) {
    msg::Entries e;
    e.log = log;
    e.entries = {{0x01, 0x02}};
    return e.to_map();
  }
  static Map empty_summary() {
    return msg::Summary::make({}, msg::Summary::kind_all_logs).to_map();
  }

  std::optional<RecordCopy> next_copy() { return run(listener->next_copy()); }
  // The Mirror's whole (empty) copy, taken through the listener: the next
  // copy handed over is its.
  void copy_from_mirror() {
    auto& s = welcomed(f.mirror_keys);
    send(s, empty_summary());
    auto copy = next_copy();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->sender(), TestFamily::id(f.mirror));
  }
};

// ---- binding ----

TEST_F(ListenerFixture, TheRootKeyMustGiveTheFamilyUnlessFlagged) {
  auto c = config();
  c.root = testfamily::key(0x33).public_key();
  auto l = run(RecoveryListener::bind(c));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "family record: the family root key does not give this family ID");
  c.other_family = true;
  l = run(RecoveryListener::bind(c));
  ASSERT_TRUE(l) << l.error().message();
  // Bound on 127.0.0.1 alone: nothing worth announcing to other computers.
  EXPECT_TRUE(l->announce_addrs().empty());
  EXPECT_FALSE(l->bound_addrs().empty());
  run(RecoveryListener::close(std::move(*l)));
}

// ---- who is let in ----

TEST_F(ListenerFixture, OnlyTheRecordProtocolIsOffered) {
  bind();
  // Nothing but "qor/record/1" is offered, so the QUIC layer turns the
  // connection away in its handshake: no connection task, no log line.
  auto c = connect(*f.mirror_keys, "qor/backup/1");
  EXPECT_FALSE(c);
  // A record sender after it is answered as ever.
  welcomed(f.home_keys);
  for (const auto& ev : log.all()) {
    EXPECT_NE(ev.target, "qor_net::recover") << ev.message;
    EXPECT_NE(ev.message, "hello refused (no record yet)");
  }
}

TEST_F(ListenerFixture, AHelloOfAnotherFamilyIsRefused) {
  bind();
  TestFamily other({.root_seed = 0x09});
  msg::Hello h = hello_of(TestFamily::id(f.mirror));
  h.family = other.genesis->family();
  auto& s = says_hello(f.mirror_keys, h);
  auto e = error_of(read(s));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, ErrorCode::wrong_family);
  EXPECT_TRUE(e->fatal);
  eventually([&] { return log.with_message("hello refused (no record yet)").size() == 1; });
  EXPECT_EQ(log.with_message("hello refused (no record yet)")[0].fields.at("code"), "wrong_family");
  // A stranger's chain is not a member's.
  auto x = testfamily::device_keys(0x66);
  msg::Hello hx = hello_of(TestFamily::id(f.mirror));
  auto& sx = says_hello(x, hx);
  e = error_of(read(sx));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, ErrorCode::not_member);
}

TEST_F(ListenerFixture, AThirdSenderWhileTwoCopiesRunIsBusy) {
  bind();
  auto& a = welcomed(f.home_keys);
  auto& b = welcomed(f.mirror_keys);
  auto& c = welcomed(f.viewer_keys);
  auto e = error_of(read(c));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, ErrorCode::busy);
  EXPECT_TRUE(e->fatal);
  // The first two copies go on.
  send(a, empty_summary());
  send(b, empty_summary());
  auto first = next_copy();
  auto second = next_copy();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->sender(), second->sender());
}

TEST_F(ListenerFixture, AFarClockIsWarnedAboutAndTheCopyRunsOn) {
  bind();
  const DeviceId home = TestFamily::id(f.home);
  for (const std::uint64_t away : {86'400'001ull, 86'400'000ull}) {
    SCOPED_TRACE(away);
    msg::Hello h = hello_of(home);
    h.clock_ms = clock->wall_ms() + away;
    auto& s = says_hello(f.home_keys, h);
    ASSERT_TRUE(msg::Welcome::from_map(*read(s)));
    send(s, summary_with(home, 1));
    auto first = read(s);
    if (away > session::kClockSkewMs) {
      auto e = error_of(first);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->code, ErrorCode::clock_skew);
      EXPECT_FALSE(e->fatal);
      first = read(s);
    }
    ASSERT_TRUE(first);
    EXPECT_TRUE(msg::Want::from_map(*first)) << "the copy asks";
    send(s, last_batch(home));
    auto copy = next_copy();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->entries.at(home).size(), 1u);
  }
}

// ---- the copy's ends ----

TEST_F(ListenerFixture, ACopyOverSixtySecondsIsEnded) {
  bind();
  const DeviceId home = TestFamily::id(f.home);
  auto& s = welcomed(f.home_keys);
  send(s, summary_with(home, 100));
  ASSERT_TRUE(msg::Want::from_map(*read(s)));
  // A message every 20 s keeps each message's wait short of 30 s: Entries
  // of a log that was not asked for, ignored (and logged) by the copy.
  msg::Entries stray;
  stray.log = TestFamily::id(f.phone);
  stray.entries = {{0x01}};
  for (std::size_t i = 1; i <= 3; ++i) {
    send(s, stray.to_map());
    eventually([&] { return log.with_message("a message during the copy ignored").size() == i; });
    clock->advance(20s);
  }
  auto e = error_of(read(s));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, ErrorCode::timeout);
  EXPECT_TRUE(e->fatal);
  eventually([&] { return log.with_message("the record copy took too long").size() == 1; });
  EXPECT_EQ(log.with_message("the record copy took too long")[0].fields.at("peer"),
            home.short_text());
}

TEST_F(ListenerFixture, ASenderRefusingThisDeviceIsCounted) {
  bind();
  auto waiting = rt.spawn(listener->refusals()->refused());
  auto& s = welcomed(f.home_keys);
  send(s, msg::ErrorMsg(ErrorCode::not_member, true).to_map());
  (void)waiting.wait_blocking();
  EXPECT_EQ(listener->refusals()->count(), 1u);
  eventually([&] { return log.with_message("the record copy failed").size() == 1; });
  // The sender is told the copy's error with its code.
  auto e = error_of(read(s));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, ErrorCode::not_member);
}

TEST_F(ListenerFixture, ACopyNobodyTakesIsCancelled) {
  bind();
  auto& s = welcomed(f.home_keys);
  send(s, empty_summary());
  auto copy = next_copy();
  ASSERT_TRUE(copy);
  // A copy channel whose receiving end is gone.
  auto channel = qor_async::mpsc::channel<CopyBox>(1);
  { auto gone = std::move(channel.second); }
  EXPECT_FALSE(run(hand_over(channel.first, std::move(*copy))));
  auto e = error_of(read(s));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, ErrorCode::cancelled);
  EXPECT_TRUE(e->fatal);
}

TEST_F(ListenerFixture, CloseEndsEveryConnection) {
  bind();
  auto& waiting = welcomed(f.home_keys);
  send(waiting, empty_summary());  // a copy that finishes and is never taken
  auto& copying = welcomed(f.mirror_keys);
  run(RecoveryListener::close(std::move(*listener)));
  listener.reset();
  // Both connections end, whether the first copy was handed over already
  // (it is dropped with the channel) or was still being taken.
  (void)run(waiting.conn.closed());
  (void)run(copying.conn.closed());
}

// ---- handshakes: the node's rule ----

// The listener's waits run on the test's clock; diallers whose handshakes
// do not finish stand behind a UDP gate.
struct ListenerHandshakeFixture : ListenerFixture {
  using Dialling = qor_async::JoinHandle<std::expected<qor_quic::Connection, qor_quic::Error>>;
  Dialling through(qor_quic::Endpoint& ep, const testfamily::Gate& gate) {
    return rt.spawn(ep.connect(listener->id(), {gate.addr()}, "qor/record/1"));
  }
  // A real sender's copy, taken through the listener.
  void copy_from(const qor_crypto::device::SharedDeviceKeys& keys) {
    auto& s = welcomed(keys);
    send(s, empty_summary());
    auto copy = next_copy();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->sender(), TestFamily::id(keys->signing_key()));
  }
};

TEST_F(ListenerHandshakeFixture, TenSecondsForEachHandshake) {
  bind();
  auto ep = endpoint_of(*testfamily::device_keys(0x47));
  testfamily::Gate gate(rt.executor(), listener->bound_addrs().front());
  auto d = through(ep, gate);
  eventually([&] { return gate.answers() > 0; });
  // The listener takes connections in order: once a later one is through,
  // the stalled handshake has begun its wait.
  copy_from(f.home_keys);
  clock->advance(9'900ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(log.with_message("incoming handshake took too long; dropped").empty());
  clock->advance(100ms);
  eventually(
      [&] { return log.with_message("incoming handshake took too long; dropped").size() == 1; });
}

TEST_F(ListenerHandshakeFixture, TheSixtyFifthHandshakeEvictsTheOldest) {
  bind();
  auto ep = endpoint_of(*testfamily::device_keys(0x48));
  testfamily::Gate gate(rt.executor(), listener->bound_addrs().front());
  std::vector<Dialling> dials;
  for (int i = 0; i < 65; ++i) {
    dials.push_back(through(ep, gate));
    eventually([&] { return gate.answers() > i; });
  }
  eventually([&] {
    return log.with_message("incoming handshake dropped: too many handshakes at once").size() == 1;
  });
  // A real sender still gets its copy through, evicting the next oldest.
  copy_from(f.home_keys);
  eventually([&] {
    return log.with_message("incoming handshake dropped: too many handshakes at once").size() == 2;
  });
  // The other 63 were still waiting: the 10 s end each of them.
  clock->advance(10s);
  eventually(
      [&] { return log.with_message("incoming handshake took too long; dropped").size() == 63; });
  dials.clear();
}

// ---- end to end ----

node::NetConfig loopback_config() {
  node::NetConfig c = node::NetConfig::computer(1, "Photo home");
  c.ipv4 = {127, 0, 0, 1};
  c.port = 0;
  c.ipv6 = false;
  c.transport_clock = qor_clock::SystemClock::shared();
  return c;
}

// The member's side: a dialled session and one record round, then the
// orderly end.
asio::awaitable<std::expected<recordsync::RecordSyncReport, NetError>> send_whole(
    std::shared_ptr<node::NodeCtx> ctx, DeviceId to, shared::SharedRecord record,
    qor_clock::SharedClock clock, DeviceId own) {
  auto s = co_await session::dial(*ctx, to, Alpn::record);
  if (!s) co_return std::unexpected(std::move(s.error()));
  recordsync::RecordExchange ex(std::make_unique<recordsync::SessionPort>(std::move(*s)),
                                std::move(record), std::move(clock), own);
  auto r = co_await ex.first_round();
  if (!r) {
    co_await recordsync::RecordExchange::fail(std::move(ex), r.error().error_code());
    co_return std::unexpected(std::move(r.error()));
  }
  co_return co_await recordsync::RecordExchange::finish(std::move(ex));
}

TEST_F(ListenerFixture, AMembersNodeHandsOverTheWholeRecord) {
  f.bulk(f.viewer, 300, 50);
  f.bulk(f.home, 20);
  const DeviceId home = TestFamily::id(f.home);
  shared::SharedRecord home_record{f.record_for(home)};
  auto started =
      run(node::Node::start_with(loopback_config(), {}, f.home_keys, home_record, clock));
  ASSERT_TRUE(started) << started.error().message();
  node::Node sender = std::move(*started);
  bind();
  {
    std::lock_guard lock(sender.ctx()->addresses_mu);
    for (const auto& a : listener->bound_addrs()) {
      sender.ctx()->addresses.learn(me, endpoint::to_book(a), 2, clock->wall_ms());
    }
  }
  auto sending = rt.spawn(send_whole(sender.ctx(), me, home_record, clock, home));

  auto copy = next_copy();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->sender(), home);
  ASSERT_TRUE(copy->genesis());
  qor_testkit::TempDir dir;
  auto opened = qor_record::store::DirStorage::open((dir.path() / "record").string(),
                                                    f.genesis->family(), me, *clock);
  ASSERT_TRUE(opened);
  auto record = copy->into_record(std::move(opened->storage), me, *clock);
  ASSERT_TRUE(record) << record.error().message();
  shared::SharedRecord restored{std::move(*record)};
  auto report = run(RecordCopy::finish(std::move(*copy), restored, clock, me));
  ASSERT_TRUE(report) << report.error().message();
  auto sent = sending.wait_blocking();
  ASSERT_TRUE(sent && *sent) << (sent && !*sent ? (*sent).error().message() : "");
  EXPECT_TRUE(report->already_equal);

  auto digest = [](const shared::SharedRecord& r) {
    return r.read(
        [](const FamilyRecord& rec) { return msg::summary_digest(recordsync::summary_logs(rec)); });
  };
  EXPECT_EQ(digest(restored), digest(home_record));
  EXPECT_TRUE(restored.read([&](const FamilyRecord& a) {
    return home_record.read([&](const FamilyRecord& b) { return a.state() == b.state(); });
  }));
  EXPECT_TRUE(run(sender.shutdown_within(10s)));
}

// ---- faults ----

TEST_F(ListenerFixture, ASenderGoneMidCopyLeavesNothingAndTheNextOneCopies) {
  bind();
  const DeviceId home = TestFamily::id(f.home);
  auto& s = welcomed(f.home_keys);
  send(s, summary_with(home, 5));
  ASSERT_TRUE(msg::Want::from_map(*read(s)));
  msg::Entries part;
  part.log = home;
  part.entries = {{0x01}, {0x02}};
  part.more = true;
  send(s, part.to_map());
  eps.front().close();  // the sender's endpoint, mid-copy
  eventually([&] { return log.with_message("the record copy failed").size() == 1; });
  const auto error = log.with_message("the record copy failed")[0].fields.at("error");
  EXPECT_TRUE(error == "unexpected message: the record stream ended before the copy was whole" ||
              error.find("unexpected message") == std::string::npos)
      << error;
  copy_from_mirror();
}

}  // namespace
}  // namespace qor_net::recover
