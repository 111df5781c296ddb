// Removal over sessions on a real family: the removed device's sink takes
// only a valid removal of itself, and a watched connection is cut once the
// record stops admitting its peer (over QUIC on 127.0.0.1).

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "qor/async/task.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/net/session/session.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/testkit/log_capture.hpp"

namespace qor_net::session {
namespace {

using namespace std::chrono_literals;
namespace asio = qor_async::asio;
using qor_cbor::Map;
using testfamily::TestFamily;

// Checks how a device learns of its own removal and how a connection ends when the record removes
// the peer. The sink works on `viewers`, the viewer's record, and gets entries as plain bytes,
// inside an Error under key 6, or from a session dropped with one unread. close_on_removal works
// on `homes`, a separate record that tests append to, and its effect is read from the viewer's end
// of a QUIC connection. A change to the record needs the loop to run before the other side can see
// it.
std::vector<std::uint8_t> bytes_of(const qor_record::entry::Entry& e) {
  return {e.bytes().begin(), e.bytes().end()};
}

struct RemovalFixture : ::testing::Test {
  // Comes first because the ids, the record and the sink below are all built from it.
  TestFamily f;
  DeviceId home = TestFamily::id(f.home);
  DeviceId viewer = TestFamily::id(f.viewer);
  shared::SharedRecord viewers{f.record_for(viewer)};
  RemovalSink sink{viewers, viewer, f.clock};
  qor_testkit::LogCapture& log = qor_testkit::LogCapture::get("qor_net::");

  RemovalFixture() { log.clear(); }

  // The viewer's removal signed by `author`, built as a peer could.
  std::vector<std::uint8_t> removal_by(const testfamily::Key& author) {
    qor_record::entry::UnsignedEntry u;
    // The entry is signed but never written to the family, so building one leaves the author's log
    // as it was.
    u.body = TestFamily::removal(viewer).second;
    u.family = f.genesis->family();
    u.author = TestFamily::id(author);
    const auto chain = f.whole().log(u.author);
    // Continues the author's chain as it stands: after three entries this one gets number 4 and
    // the hash of the third. An author with no entries gets number 1 and no `prev`.
    u.seq = chain.size() + 1;
    if (!chain.empty()) u.prev = chain.back().hash();
    u.hlc = {f.clock->wall_ms() + 5, 0};
    u.type = qor_record::body::code::kDeviceRemoved;
    return bytes_of(*u.sign(author));
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : log.all()) out.push_back(e.message);
    return out;
  }
};

TEST_F(RemovalFixture, WhatTheSinkTakes) {
  auto forged = removal_by(f.home);
  forged.back() ^= 1;  // inside the signature, the map's last value
  // Properly signed by the home, but about the Mirror: only the device it names speaks against it.
  const auto of_mirror =
      bytes_of(f.write(f.home, {TestFamily::removal(TestFamily::id(f.mirror))})[0]);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string line;
  };
  const Case cases[] = {
      {"junk", {1, 2, 3}, "a removal that is no entry was dropped"},
      {"another device's", of_mirror, "a removal of another device was dropped"},
      {"a wrong signature", forged, "a removal with a wrong signature was dropped"},
      {"signed by a Mirror", removal_by(f.mirror),
       "a removal by a key that may not remove devices was dropped"},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so the comparison below proves that the drop logged this one line and
    // nothing else.
    log.clear();
    EXPECT_FALSE(sink.take_entry(home, c.bytes)) << c.name;
    EXPECT_EQ(lines(), std::vector<std::string>{c.line}) << c.name;
  }
  // The record is asked directly, since a false from the sink alone would not show that nothing
  // was stored.
  EXPECT_FALSE(
      viewers.read([&](const FamilyRecord& r) { return r.state().removal(viewer).has_value(); }));

  // Key 6 as text, a Bye, another code: nothing.
  msg::ErrorMsg text_details(codes::ErrorCode::device_removed, true);
  text_details.details = Map{}.with(6u, "not bytes");
  EXPECT_FALSE(sink.take(home, text_details));
  sink.look(home, msg::Bye{}.to_map());
  msg::ErrorMsg other(codes::ErrorCode::not_member, true);
  // Here the entry is signed by the home and sits under key 6 as bytes; it is the code,
  // not_member, that keeps the sink from taking it.
  other.details =
      Map{}.with(6u, qor_cbor::Value(std::span<const std::uint8_t>(removal_by(f.home))));
  sink.look(home, other.to_map());
  EXPECT_FALSE(
      viewers.read([&](const FamilyRecord& r) { return r.state().removal(viewer).has_value(); }));

  // The home's removal, carried in a device_removed Error.
  log.clear();
  // Written by the home into its own log, unlike the entries from removal_by.
  const auto real = f.write(f.home, {TestFamily::removal(viewer)});
  msg::ErrorMsg told(codes::ErrorCode::device_removed, true);
  told.details = Map{}.with(6u, qor_cbor::Value(std::span<const std::uint8_t>(bytes_of(real[0]))));
  EXPECT_TRUE(sink.take(home, told));
  const auto taken = log.with_message("a peer sent this device's removal");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].fields.at("stored"), "1");
  EXPECT_EQ(taken[0].fields.at("removed"), "true");
  // Once removed: true at once, without a line.
  log.clear();
  // The same three bytes were refused as junk above. The answer now comes from the record, which
  // already holds the removal, and not from the bytes.
  EXPECT_TRUE(sink.take_entry(home, std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(lines().empty());
}

// A connection from the viewer's key to the home's, on 127.0.0.1.
struct WatchFixture : RemovalFixture {
  // Declared ahead of the endpoints and connections, so it is destroyed after them.
  asio::io_context ioc;
  shared::SharedRecord homes{f.record_for(home)};
  std::optional<qor_quic::Endpoint> a_ep, b_ep;
  std::optional<qor_quic::Connection> at_home, at_viewer;

  template <class T>
  T run(asio::awaitable<T> body) {
    auto h = qor_async::spawn(ioc.get_executor(), std::move(body));
    // Real time, not the family's clock: network traffic has to happen, and a task that hangs
    // fails the test after 20 s instead of blocking it.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!h.is_finished() && std::chrono::steady_clock::now() < until) ioc.run_for(5ms);
    if (!h.is_finished()) throw std::runtime_error("the task did not end");
    // Called only once the task has finished. The loop runs on this same thread, so a blocking
    // wait any earlier would never return.
    auto r = h.wait_blocking();
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  WatchFixture() {
    auto bind = [&](const qor_crypto::device::DeviceKeys& k, std::vector<std::string> alpns) {
      qor_quic::EndpointConfig c;
      // Each endpoint uses its device's own signing seed as its secret key, so the connection runs
      // between the viewer's key and the home's.
      const auto seed = k.signing_key().seed();
      std::copy(seed.begin(), seed.end(), c.secret_key.begin());
      c.alpns = std::move(alpns);
      // Port 0 lets the system pick a free port; the dialling side gets the real one from
      // local_addrs().
      c.ipv4 = qor_quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
      c.clock = qor_clock::SystemClock::shared();
      return *qor_quic::Endpoint::bind(ioc.get_executor(), c);
    };
    a_ep.emplace(bind(*f.home_keys, {"qor/record/1"}));
    // No protocols to offer, as this endpoint only dials.
    b_ep.emplace(bind(*f.viewer_keys, {}));
    run([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      // Both sides have to run together: accept() awaited alone would wait for a dial that had not
      // begun.
      auto [in, dial] = co_await (a_ep->accept() &&
                                  b_ep->connect(a_ep->id(), a_ep->local_addrs(), "qor/record/1"));
      auto accepted = co_await in->handshake();
      at_home.emplace(std::move(accepted->connection));
      at_viewer.emplace(std::move(*dial));
    }());
  }
  ~WatchFixture() override {
    // Connections go before their endpoints, and the loop then runs briefly so that the closing
    // work is done while it still exists.
    at_home.reset();
    at_viewer.reset();
    a_ep->close();
    b_ep->close();
    ioc.run_for(20ms);
  }
  // Waits for the close to arrive over the network, so it checks what the peer is told and not
  // just the home's own state.
  qor_quic::CloseReason viewer_sees() { return run(at_viewer->closed()).reason; }
};

TEST_F(WatchFixture, RemovedDuringTheSession) {
  close_on_removal(ioc.get_executor(), homes, *at_home, viewer, std::nullopt);
  // Gives the watch time to start and to look at a record that still lists the viewer; the
  // connection must survive that.
  ioc.run_for(20ms);
  EXPECT_FALSE(at_home->close_reason());
  ASSERT_TRUE(homes.append(f.home, {TestFamily::removal(viewer)}, *f.clock));
  const auto reason = viewer_sees();
  EXPECT_EQ(reason.code, 12u);
  EXPECT_EQ(reason.reason, "device_removed");
  EXPECT_EQ(log.with_message("the peer was removed: connection closed").size(), 1u);
}

TEST_F(WatchFixture, RemovedBeforeTheSessionIsClosedAtOnce) {
  // The removal is in the record before the watch begins, so no later change will come to wake it.
  ASSERT_TRUE(homes.append(f.home, {TestFamily::removal(viewer)}, *f.clock));
  close_on_removal(ioc.get_executor(), homes, *at_home, viewer, std::nullopt);
  // Closed by the call itself: the log line is there before anything ran.
  EXPECT_EQ(log.with_message("the peer was removed: connection closed").size(), 1u);
  EXPECT_EQ(viewer_sees().code, 12u);
}

TEST_F(WatchFixture, AProvisionalPeerStaysUntilItsRemoval) {
  // x is known only by its chain; the record then adds it, then removes it.
  const auto x = testfamily::key(0x71);
  const DeviceId x_id = TestFamily::id(x);
  // Adds x to the family `f` so that a certificate chain can be built; `homes` gets its own entry
  // for x further down.
  f.write(f.home, {f.device_added(f.home, x, testfamily::kViewer)});
  auto chain = family::cert_chain(f.whole(), x_id);
  ASSERT_TRUE(chain);
  close_on_removal(ioc.get_executor(), homes, *at_home, x_id, *chain);
  ioc.run_for(20ms);
  // x turns from a peer vouched for by its chain into a listed member, and that change must not
  // end the connection.
  ASSERT_TRUE(homes.append(f.home, {f.device_added(f.home, x, testfamily::kViewer)}, *f.clock));
  ioc.run_for(50ms);
  EXPECT_FALSE(at_home->close_reason());
  // With x listed, its removal ends the connection as any member's would, chain or no chain.
  ASSERT_TRUE(homes.append(f.home, {TestFamily::removal(x_id)}, *f.clock));
  EXPECT_EQ(viewer_sees().reason, "device_removed");
}

TEST_F(WatchFixture, AStrangerWithoutAChainIsNotAMember) {
  const DeviceId stranger = testfamily::id_of(testfamily::key(0x66));
  // This id was never added and comes with no chain, so nothing speaks for it. The reason is
  // not_member, since there is no removal to report.
  close_on_removal(ioc.get_executor(), homes, *at_home, stranger, std::nullopt);
  EXPECT_EQ(viewer_sees().reason, "not_member");
  const auto line = log.with_message(
      "the record no longer lists the peer as a member or vouches for its certificate chain: "
      "connection closed");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].fields.at("code"), "not_member");
}

TEST_F(WatchFixture, ADroppedSessionHandsItsUnreadRemovalToTheSink) {
  // The viewer's session with the home; the home sends the removal and the
  // viewer drops the session unread.
  const auto real = f.write(f.home, {TestFamily::removal(viewer)});
  msg::ErrorMsg told(codes::ErrorCode::device_removed, true);
  told.details = Map{}.with(6u, qor_cbor::Value(std::span<const std::uint8_t>(bytes_of(real[0]))));
  std::optional<Session> session;
  run([&]() -> asio::awaitable<void> {
    auto bi = co_await at_viewer->open_bi();
    // accept_bi on the home's side sees the stream only once bytes arrive on it, so a small frame
    // goes first.
    co_await frame::write_frame(bi->send, Map{}.with(0u, 1u));
    auto mine = co_await at_home->accept_bi();
    (void)co_await frame::read_frame(mine->recv, frame::max_frame);
    co_await frame::write_frame(mine->send, told.to_map());
    (void)mine->send.finish();
    PeerInfo info;
    info.device = home;
    // Built on the viewer's end, with the sink as last argument: the sink belongs to the device
    // being removed.
    session.emplace(info, *at_viewer, std::move(bi->send),
                    spawn_reader(ioc.get_executor(), std::move(bi->recv), f.clock),
                    codes::Alpn::record, codes::PathClass::direct, true, f.clock, sink);
  }());
  // Let the Error reach the viewer's queue, then drop the session.
  ioc.run_for(200ms);
  // recv was never called, so the Error is still in the queue, and the teardown of the session is
  // what brings it to the sink.
  session.reset();
  EXPECT_TRUE(
      viewers.read([&](const FamilyRecord& r) { return r.state().removal(viewer).has_value(); }));
}

}  // namespace
}  // namespace qor_net::session
