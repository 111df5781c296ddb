// The handler behind a real Photo home node: a Mirror node of the same
// family dials it on 127.0.0.1, and the Mirror's role comes from the
// family record. One whole pass: accept, inventory, one file, stored, the
// checked pass end.

#include <gtest/gtest.h>

#include "qor/async/runtime.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/session/dial.hpp"
#include "qor/net/testfamily/loopback.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/testkit/files.hpp"
#include "serve_fixture.hpp"

namespace replica_test {
namespace {

using qor_net::codes::Alpn;
using qor_net::node::Node;
using qor_net::testfamily::TestFamily;

// The Home side is the real handler; the Mirror side is a hand-written coroutine that sends each
// message of the pass itself. It returns the received file body, or a short text naming the step
// that failed, so the comparison with `bytes` also shows where a broken pass stopped.
TEST(ReplicaNode, AMirrorPullsOneFileThroughTheNode) {
  qor_async::Runtime rt{{.workers = 2}};
  TestFamily f;
  auto clock = qor_clock::SystemClock::shared();
  qor_testkit::TempDir dir{"qor-replica-node"};
  auto source = std::make_shared<TestSource>();
  // Larger than the 65536-byte read buffer below: 200'000 bytes need at least four reads, so the
  // body has to be put together from several pieces.
  const std::string bytes(200'000, 'm');
  qor_testkit::write_file(dir.path() / "a.jpg", bytes);
  ReplicaItem item;
  item.hash = qor_record::crypto::blake3_256(bytes);
  item.size = bytes.size();
  item.rel_path = "Sam/2024/a.jpg";
  item.capture_local = "2024-01-02T03:04:05.000";
  source->items.push_back(item);
  source->originals[item.hash] = dir.path() / "a.jpg";

  std::mutex mu;
  std::vector<ReplicaEvent> events;
  auto obs =
      std::make_shared<const std::function<void(const ReplicaEvent&)>>([&](const ReplicaEvent& e) {
        std::lock_guard l(mu);
        events.push_back(e);
      });
  auto handler = std::make_shared<ReplicaHandler>(
      ReplicaHandler(role::photo_home, source, clock).with_observer(obs));

  // Makes a plain call of an awaitable: it is spawned on the runtime and the test thread blocks
  // until its result is there.
  auto run = [&](auto a) { return *rt.spawn(std::move(a)).wait_blocking(); };
  auto home = run(Node::start_with(
      qor_net::testfamily::loopback_node("Home"), {{Alpn::replica, handler}}, f.home_keys,
      qor_net::shared::SharedRecord{f.record_for(TestFamily::id(f.home))}, clock));
  ASSERT_TRUE(home) << home.error().message();
  // The Mirror gets an empty handler map because it only dials. Each node has its own keys and its
  // own copy of the family record, made for its own id.
  auto mirror = run(Node::start_with(
      qor_net::testfamily::loopback_node("Mirror"), {}, f.mirror_keys,
      qor_net::shared::SharedRecord{f.record_for(TestFamily::id(f.mirror))}, clock));
  ASSERT_TRUE(mirror) << mirror.error().message();
  // dial() is given a device id and no address, so the Mirror's address book must learn where the
  // Home listens first. The Home has to be started before this, since its bound addresses are read
  // from the running node.
  for (const auto& a : home->bound_addrs()) {
    mirror->ctx()->addresses.learn(TestFamily::id(f.home), qor_net::endpoint::to_book(a), 2,
                                   clock->wall_ms());
  }

  // The lambda captures by reference, and a coroutine reaches its captures through the closure
  // object. This works because run() blocks inside the same full expression, which keeps the
  // temporary closure alive until the coroutine is done.
  auto got = run([&]() -> asio::awaitable<std::string> {
    auto s = co_await qor_net::session::dial(*mirror->ctx(), TestFamily::id(f.home), Alpn::replica);
    if (!s) co_return "dial: " + s.error().message();
    auto& session = *s;
    (void)co_await session.send(rm::ReplicaStart{}.to_map());
    auto accept = co_await answer(session, "replica_accept");
    if (!accept || accept->type != rm::kind::replica_accept) co_return std::string("no accept");
    (void)co_await session.send(rm::InventoryRequest{}.to_map());
    auto inv = co_await answer(session, "inventory");
    if (!inv) co_return inv.error().message();
    // Kept because the PassEnd at the end gives back the listing time that the inventory stated.
    const auto listed = rm::Inventory::from_map(inv->map)->listed_ms;
    rm::Need need;
    need.items = {{item.hash, 1, 0}};
    (void)co_await session.send(need.to_map());
    qor_quic::Connection conn = session.connection();
    // The file comes on a one-way stream that the Home opens, apart from the session's messages.
    // Its first frame is read and dropped, as otherwise it would end up in front of the file's
    // bytes in `body`.
    auto stream = co_await conn.accept_uni();
    if (!stream) co_return std::string("no stream");
    (void)co_await qor_net::frame::read_frame(*stream, qor_net::frame::max_frame);
    std::string body;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto r = co_await stream->read_some(buf);
      // Both a read error and the end of the stream stop the loop. After an error `body` is short,
      // and the comparison with `bytes` fails.
      if (!r || !*r) break;
      body.append(reinterpret_cast<const char*>(buf.data()), **r);
    }
    auto done = co_await answer(session, "file_done");
    if (!done || done->type != rm::kind::file_done) co_return std::string("no file_done");
    rm::Stored stored;
    stored.entries = {{item.hash, 1}};
    stored.copy = rm::copy_kind::mirror;
    (void)co_await session.send(stored.to_map());
    (void)co_await session.send(rm::PassEnd{true, listed, 0, false}.to_map());
    co_await close_wait(session);
    co_return body;
  }());
  EXPECT_EQ(got, bytes);

  // The closing is reported on the Home's side, possibly after the Mirror's coroutine has
  // returned, so it is polled for: 2000 tries of 5 ms, about 10 s. The lock is released before
  // each sleep so that the observer can add events meanwhile.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard l(mu);
      if (!events.empty() && std::holds_alternative<event::Closed>(events.back())) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard l(mu);
  ASSERT_FALSE(events.empty());
  const auto* opened = std::get_if<event::Opened>(&events.front());
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->peer, TestFamily::id(f.mirror));
  bool checked = false;
  for (const auto& e : events) {
    // `checked` stays false when no PassEnded was reported, so a missing event fails the test just
    // as an unchecked pass does.
    if (const auto* p = std::get_if<event::PassEnded>(&e)) checked = p->checked;
  }
  EXPECT_TRUE(checked);
  EXPECT_TRUE(std::holds_alternative<event::Closed>(events.back()));
  EXPECT_TRUE(run(home->shutdown_within(std::chrono::seconds(10))));
  EXPECT_TRUE(run(mirror->shutdown_within(std::chrono::seconds(10))));
}

}  // namespace
}  // namespace replica_test
