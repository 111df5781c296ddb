// The client over the family's computers: a Viewer's node and a Photo
// home's node serving fetch, both on 127.0.0.1. The nodes dial in real
// time; the client's marks, waits and keepers run on the ManualClock.

#include "qor/transfer/fetch_client/direct_source.hpp"
#include "client_fixture.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/node/node.hpp"
#include "qor/testkit/files.hpp"

namespace fetch_client_test {
namespace {

qor_net::node::NetConfig loopback(std::string name) {
  auto c = qor_net::node::NetConfig::computer(1, std::move(name));
  c.ipv4 = {127, 0, 0, 1};
  c.port = 0;
  c.ipv6 = false;
  c.features = {"fetch.range"};
  return c;
}

class DirectSourceTest : public ClientTest {
 protected:
  // The Photo home serving fetch and the Viewer that asks it.
  asio::awaitable<bool> start_nodes() {
    auto system = qor_clock::SystemClock::shared();
    auto served = std::make_shared<FetchHandler>(source, system);
    qor_net::node::Handlers handlers{{qor_net::codes::Alpn::fetch, served}};
    auto h = co_await qor_net::node::Node::start_with(
        loopback("Photo home"), std::move(handlers), f.home_keys,
        qor_net::shared::SharedRecord{f.record_for(TestFamily::id(f.home))}, system);
    auto v = co_await qor_net::node::Node::start_with(
        loopback("Viewer"), {}, f.viewer_keys,
        qor_net::shared::SharedRecord{f.record_for(TestFamily::id(f.viewer))}, system);
    if (!h || !v) co_return false;
    home.emplace(std::move(*h));
    viewer.emplace(std::move(*v));
    for (const auto& a : home->bound_addrs()) {
      viewer->ctx()->addresses.learn(TestFamily::id(f.home), qor_net::endpoint::to_book(a), 2,
                                     system->wall_ms());
    }
    co_return true;
  }
  asio::awaitable<void> stop_nodes() {
    if (viewer) (void)co_await viewer->shutdown_within(10s);
    if (home) (void)co_await home->shutdown_within(10s);
  }
  fc::DirectSource source_over(std::vector<DeviceId> computers) {
    return fc::DirectSource::build(*viewer, clock, std::move(computers), fc::DirectLimits{});
  }
  Hash32 photo(std::size_t n) {
    const fs::path p = tmp.path() / "IMG.HEIC";
    const std::string bytes = bytes_of(n, 7);
    qor_testkit::write_file(p, bytes);
    const Hash32 h = qor_log::crypto::blake3_256(bytes);
    source->blobs[{h, fm::blob_kind::original}] = BlobFile{p, std::string("image/heic"), n};
    return h;
  }
  // The peers left out for this reason.
  std::vector<std::string> left_out(const std::string& reason) {
    std::vector<std::string> peers;
    for (const auto& e : log.with_message("family photos: left out a computer")) {
      auto r = e.fields.find("reason");
      if (r != e.fields.end() && r->second == reason) peers.push_back(e.fields.at("peer"));
    }
    return peers;
  }

  std::optional<qor_net::node::Node> home;
  std::optional<qor_net::node::Node> viewer;
};

TEST_F(DirectSourceTest, TwoRequestsDialOnceAndTheConnectionClosesWhenIdle) {
  const Hash32 h = photo(100'000);
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_nodes());
    auto src = source_over({TestFamily::id(f.home)});
    auto ex = co_await asio::this_coro::executor;
    auto a = qa::spawn(ex, src.open(0, false));
    auto b = qa::spawn(ex, src.open(0, false));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    CO_ASSERT_TRUE(ra.has_value() && ra->has_value() && rb.has_value() && rb->has_value());
    EXPECT_NE((*ra)->reused, (*rb)->reused);
    EXPECT_EQ((*ra)->live, (*rb)->live);
    auto live = (*ra)->live;
    EXPECT_TRUE(live->range());
    EXPECT_FALSE(live->relayed());

    // A download in flight keeps the connection however long it takes.
    auto got = co_await src.original(h, std::nullopt);
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->second, TestFamily::id(f.home));
    clock->advance(30s);
    co_await settle(100ms);
    EXPECT_FALSE(live->closed());
    EXPECT_EQ(src.open_now(0), live);
    std::uint64_t bytes = 0;
    for (;;) {
      auto c = co_await got->first.stream->next();
      CO_ASSERT_TRUE(c.has_value());
      if (!*c) break;
      bytes += (*c)->size();
    }
    EXPECT_EQ(bytes, 100'000u);
    got->first.stream.reset();

    // 10 s after the last request ended: closed at the next tick, slot emptied.
    clock->advance(9s);
    co_await settle(100ms);
    EXPECT_FALSE(live->closed());
    clock->advance(1s);
    co_await settle(100ms);
    EXPECT_EQ(src.open_now(0), live);
    clock->advance(2500ms);  // the next tick of a quarter of 10 s
    EXPECT_TRUE(co_await eventually([&] { return live->closed() && !src.open_now(0); }));
    // The next request dials afresh.
    auto again = co_await src.open(0, false);
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->reused);
    EXPECT_NE(again->live, live);
    co_await stop_nodes();
  });
}

TEST_F(DirectSourceTest, AComputerWithoutAddressIsLeftOutAndBacksOff) {
  const Hash32 h = photo(1000);
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_nodes());
    // The mirror first, with no known address; then the Photo home.
    auto src = source_over({TestFamily::id(f.mirror), TestFamily::id(f.home)});
    auto got = co_await src.original(h, std::nullopt);
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->second, TestFamily::id(f.home));
    EXPECT_EQ(left_out("no_known_address").size(), 1u);
    EXPECT_TRUE(src.is_down(0));
    EXPECT_FALSE(src.is_photo_home(0));
    EXPECT_TRUE(src.is_photo_home(1));
    got->first.stream.reset();

    // Down while the Photo home is up: left out without a dial.
    auto next = co_await src.original(h, std::nullopt);
    CO_ASSERT_TRUE(next.has_value());
    EXPECT_EQ(left_out("away_lately").size(), 1u);
    next->first.stream.reset();

    // No such photo from the Photo home ends the request.
    auto none = co_await src.original(hash_n(3), std::nullopt);
    CO_ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "no such photo or album");

    // Alone in its list, a computer in back-off is dialled all the same.
    auto alone = source_over({TestFamily::id(f.mirror)});
    auto r1 = co_await alone.original(h, std::nullopt);
    CO_ASSERT_FALSE(r1.has_value());
    EXPECT_EQ(r1.error().message(), "no address is known for this device");
    EXPECT_EQ(alone.marks().get(0).failures, 1u);
    auto r2 = co_await alone.original(h, std::nullopt);
    CO_ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(alone.marks().get(0).failures, 2u);
    co_await stop_nodes();
  });
}

}  // namespace
}  // namespace fetch_client_test
