// The client over the family's computers: a Viewer's node, a Photo home's
// node and at times a Mirror's, serving fetch, all on 127.0.0.1. The nodes dial in real
// time; the client's marks, waits and keepers run on the ManualClock.

#include "qor/transfer/fetch_client/direct_source.hpp"
#include "qor/net/testfamily/loopback.hpp"

#include <atomic>

#include "client_fixture.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/node/node.hpp"
#include "qor/testkit/files.hpp"

namespace fetch_client_test {
namespace {

// The Photo home's fetch service, or first what the test asks of the next
// session: a goodbye, a fatal or a non-fatal Error on its control stream,
// or its first request stream reset.
class HomeHandler final : public qor_net::node::SessionHandler {
 public:
  enum class First { serve, bye, fatal, non_fatal, reset_first_request, hold };
  explicit HomeHandler(std::shared_ptr<FetchHandler> real) : real_(std::move(real)) {}

  asio::awaitable<void> handle(qor_net::session::Session s, qor_net::node::Node n) override {
    ++sessions;
    using qor_net::session::Session;
    switch (first.exchange(First::serve)) {
      case First::serve: break;
      case First::bye: co_await Session::close(std::move(s), ErrorCode::from_code(0)); co_return;
      case First::fatal:
        co_await Session::fail(std::move(s), ErrorCode::internal, "the test ends it");
        co_return;
      case First::non_fatal: (void)co_await s.send_error(ErrorCode::busy); break;
      case First::hold: {
        // Requests wait on the connection until the test lets them in.
        while (!released) {
          asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        break;
      }
      case First::reset_first_request: {
        auto conn = s.connection();
        auto bi = co_await conn.accept_bi();
        if (bi) (void)bi->send.reset(0);
        break;
      }
    }
    co_await real_->handle(std::move(s), std::move(n));
  }

  std::atomic<First> first{First::serve};
  std::atomic<int> sessions{0};
  std::atomic<bool> released{false};

 private:
  std::shared_ptr<FetchHandler> real_;
};

class DirectSourceTest : public ClientTest {
 protected:
  asio::awaitable<std::optional<qor_net::node::Node>> start_home() {
    auto system = qor_clock::SystemClock::shared();
    home_handler = std::make_shared<HomeHandler>(std::make_shared<FetchHandler>(source, system));
    qor_net::node::Handlers handlers{{qor_net::codes::Alpn::fetch, home_handler}};
    auto h = co_await qor_net::node::Node::start_with(
        qor_net::testfamily::loopback_node("Photo home", "fetch.range"), std::move(handlers),
        f.home_keys, qor_net::shared::SharedRecord{f.record_for(TestFamily::id(f.home))}, system);
    if (!h) co_return std::nullopt;
    co_return std::move(*h);
  }
  void learn(const qor_net::node::Node& node, const DeviceId& id) {
    for (const auto& a : node.bound_addrs()) {
      viewer->ctx()->addresses.learn(id, qor_net::endpoint::to_book(a), 2,
                                     qor_clock::SystemClock::shared()->wall_ms());
    }
  }
  // The Photo home serving fetch and the Viewer that asks it; with
  // `with_mirror` also a Mirror serving fetch from a table of its own,
  // without ranged reads.
  asio::awaitable<bool> start_nodes(bool with_mirror = false) {
    auto system = qor_clock::SystemClock::shared();
    auto h = co_await start_home();
    auto v = co_await qor_net::node::Node::start_with(
        qor_net::testfamily::loopback_node("Viewer", "fetch.range"), {}, f.viewer_keys,
        qor_net::shared::SharedRecord{f.record_for(TestFamily::id(f.viewer))}, system);
    if (!h || !v) co_return false;
    home.emplace(std::move(*h));
    viewer.emplace(std::move(*v));
    learn(*home, TestFamily::id(f.home));
    if (with_mirror) co_return co_await start_mirror(0);
    co_return true;
  }
  // The Mirror on `port` (0: any).
  asio::awaitable<bool> start_mirror(std::uint16_t port) {
    auto system = qor_clock::SystemClock::shared();
    auto config = qor_net::testfamily::loopback_node("Mirror", "fetch.range");
    config.features.clear();
    config.port = port;
    config.tries = 0;
    qor_net::node::Handlers handlers{
        {qor_net::codes::Alpn::fetch, std::make_shared<FetchHandler>(mirror_source, system)}};
    auto m = co_await qor_net::node::Node::start_with(
        std::move(config), std::move(handlers), f.mirror_keys,
        qor_net::shared::SharedRecord{f.record_for(TestFamily::id(f.mirror))}, system);
    if (!m) co_return false;
    mirror.emplace(std::move(*m));
    learn(*mirror, TestFamily::id(f.mirror));
    co_return true;
  }
  asio::awaitable<void> stop_nodes() {
    if (viewer) (void)co_await viewer->shutdown_within(10s);
    if (mirror) (void)co_await mirror->shutdown_within(10s);
    if (home) (void)co_await home->shutdown_within(10s);
  }
  fc::DirectSource source_over(std::vector<DeviceId> computers) {
    return fc::DirectSource::build(*viewer, clock, std::move(computers), fc::DirectLimits{});
  }
  Hash32 photo(std::size_t n) {
    const fs::path p = tmp.path() / "IMG.HEIC";
    const std::string bytes = bytes_of(n, 7);
    qor_testkit::write_file(p, bytes);
    const Hash32 h = qor_record::crypto::blake3_256(bytes);
    source->blobs[{h, fm::blob_kind::original}] = BlobFile{p, std::string("image/heic"), n};
    return h;
  }
  // Reads a download to its end; the bytes, or the failure.
  static asio::awaitable<std::expected<std::uint64_t, FetchError>> drain(
      fc::OriginalDownload& download) {
    std::uint64_t bytes = 0;
    for (;;) {
      auto c = co_await download.stream->next();
      if (!c) co_return std::unexpected(c.error());
      if (!*c) co_return bytes;
      bytes += (*c)->size();
    }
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

  std::shared_ptr<TableSource> mirror_source = std::make_shared<TableSource>();
  std::shared_ptr<HomeHandler> home_handler;
  std::optional<qor_net::node::Node> home;
  std::optional<qor_net::node::Node> mirror;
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

TEST_F(DirectSourceTest, AGoodbyeOrAFatalErrorClosesAtOnceANonFatalErrorDoesNot) {
  const Hash32 h = photo(10'000);
  using First = HomeHandler::First;
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_nodes());
    auto src = source_over({TestFamily::id(f.home)});
    // The test's clock never moves here: no idle close can be the cause.
    for (const First first : {First::bye, First::fatal}) {
      home_handler->first = first;
      auto opened = co_await src.open(0, false);
      CO_ASSERT_TRUE(opened.has_value());
      EXPECT_FALSE(opened->reused);
      auto live = opened->live;
      EXPECT_TRUE(co_await eventually([&] { return live->closed() && !src.open_now(0); }))
          << static_cast<int>(first);
    }

    home_handler->first = First::non_fatal;
    auto opened = co_await src.open(0, false);
    CO_ASSERT_TRUE(opened.has_value());
    auto live = opened->live;
    CO_ASSERT_TRUE(co_await eventually([&] { return home_handler->sessions == 3; }));
    co_await settle(200ms);
    EXPECT_FALSE(live->closed());
    // The same connection still serves.
    auto got = co_await src.original(h, std::nullopt);
    CO_ASSERT_TRUE(got.has_value());
    auto bytes = co_await drain(got->first);
    CO_ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, 10'000u);
    EXPECT_EQ(src.open_now(0), live);
    EXPECT_EQ(home_handler->sessions, 3);
    co_await stop_nodes();
  });
}

TEST_F(DirectSourceTest, AFailureOnAReusedConnectionIsAskedOnceMoreOnAFreshDial) {
  const Hash32 h = photo(10'000);
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_nodes());
    auto src = source_over({TestFamily::id(f.home)});
    home_handler->first = HomeHandler::First::reset_first_request;
    auto opened = co_await src.open(0, false);
    CO_ASSERT_TRUE(opened.has_value());
    auto old = opened->live;

    auto got = co_await src.original(h, std::nullopt);
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->second, TestFamily::id(f.home));
    auto bytes = co_await drain(got->first);
    EXPECT_EQ(bytes.value_or(0), 10'000u);
    EXPECT_EQ(home_handler->sessions, 2);
    EXPECT_TRUE(old->closed());
    EXPECT_NE(src.open_now(0), old);
    EXPECT_TRUE(left_out("connection_lost").empty());

    // A fresh connection that fails is not asked again: the next computer
    // (none here) is.
    home_handler->first = HomeHandler::First::reset_first_request;
    auto fresh = source_over({TestFamily::id(f.home)});
    auto failed = co_await fresh.original(h, std::nullopt);
    CO_ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), FetchError::Kind::Net);
    EXPECT_EQ(home_handler->sessions, 3);
    EXPECT_EQ(left_out("connection_lost").size(), 1u);
    co_await stop_nodes();
  });
}

TEST_F(DirectSourceTest, RequestsWalkTheComputersInOrder) {
  const Hash32 h = photo(1000);
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_nodes(true));
    const auto mirror_id = TestFamily::id(f.mirror);
    const auto home_id = TestFamily::id(f.home);
    const std::string mirror_peer = mirror_id.short_text();

    // "No such photo" from a computer other than the Photo home moves on.
    {
      auto src = source_over({mirror_id, home_id});
      auto got = co_await src.original(h, std::nullopt);
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->second, home_id);
      EXPECT_EQ(left_out("not_found"), std::vector<std::string>{mirror_peer});
    }

    // Every computer down: each is dialled in turn all the same.
    mirror_source->blobs[{h, fm::blob_kind::original}] = NotHere{};
    {
      auto src = source_over({mirror_id, home_id});
      src.marks().mark_failed(0, clock->monotonic(), 30s);
      src.marks().mark_failed(1, clock->monotonic(), 30s);
      auto got = co_await src.original(h, std::nullopt);
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->second, home_id);
      EXPECT_EQ(left_out("not_available"), std::vector<std::string>{mirror_peer});
      // Both dials went through: a success clears the failures.
      EXPECT_EQ(src.marks().get(0).failures, 0u);
      EXPECT_EQ(src.marks().get(1).failures, 0u);
    }

    // A refusal from the second computer outranks "does not have it" from
    // the first: the Photo home lacks the photo here, the Mirror cannot
    // read a range.
    source->blobs[{h, fm::blob_kind::original}] = NotHere{};
    {
      auto src = source_over({home_id, mirror_id});
      auto got = co_await src.original(h, std::pair<std::uint64_t, std::uint64_t>{0, 10});
      CO_ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), FetchError::Kind::Refused);
      EXPECT_EQ(got.error().code(), ErrorCode::feature_missing);
      // And the other way round the refusal still wins.
      auto back = source_over({mirror_id, home_id});
      auto again = co_await back.original(h, std::pair<std::uint64_t, std::uint64_t>{0, 10});
      CO_ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().kind(), FetchError::Kind::Refused);
    }
    co_await stop_nodes();
  });
}

TEST_F(DirectSourceTest, ADialAlreadyUnderWayIsWaitedForAWhileThenLeftToItself) {
  const Hash32 h = photo(1000);
  // The Mirror's only known address takes packets and never answers: its
  // dial runs on while the requests go on.
  asio::ip::udp::socket silent(ioc,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_nodes());
    const auto mirror_id = TestFamily::id(f.mirror);
    const auto home_id = TestFamily::id(f.home);
    viewer->ctx()->addresses.learn(
        mirror_id,
        qor_net::endpoint::to_book(qor_quic::SocketAddr(silent.local_endpoint().address(),
                                                        silent.local_endpoint().port())),
        2, qor_clock::SystemClock::shared()->wall_ms());
    auto src = source_over({mirror_id, home_id});
    auto ex = co_await asio::this_coro::executor;
    auto first = qa::spawn(ex, src.open(0, false));
    CO_ASSERT_TRUE(co_await eventually(
        [&] { return src.marks().dial_age(0, clock->monotonic()).has_value(); }));

    // Begun 2 s ago, with the Photo home after it: waited for at most the
    // 3 s left of the 5 s, then left out.
    clock->advance(2s);
    const auto listening = clock->listener_count();
    auto second = qa::spawn(ex, src.original(h, std::nullopt));
    CO_ASSERT_TRUE(co_await eventually([&] { return clock->listener_count() > listening; }));
    co_await settle(100ms);
    EXPECT_FALSE(second.is_finished());
    clock->advance(3s);
    auto got = co_await second.join();
    CO_ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->second, home_id);
    EXPECT_EQ(left_out("dial_still_running").size(), 1u);
    (*got)->first.stream.reset();

    // 7 s old: left out at once.
    clock->advance(2s);
    auto third = co_await src.original(h, std::nullopt);
    CO_ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->second, home_id);
    EXPECT_EQ(left_out("dial_already_running").size(), 1u);
    third->first.stream.reset();
    EXPECT_FALSE(first.is_finished());
    co_await stop_nodes();
    (void)co_await first.join();
  });
}

TEST_F(DirectSourceTest, TheServingEndpointGoneMidOriginalFailsTheStreamAndTheNextRequestDials) {
  // Larger than the connection's first stream window, so that most of it
  // is still to come when the endpoint goes.
  const Hash32 h = photo(8u << 20);
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_nodes());
    auto src = source_over({TestFamily::id(f.home)});
    auto got = co_await src.original(h, std::nullopt);
    CO_ASSERT_TRUE(got.has_value());
    auto live = src.open_now(0);
    CO_ASSERT_TRUE(live != nullptr);
    auto chunk = co_await got->first.stream->next();
    CO_ASSERT_TRUE(chunk.has_value() && chunk->has_value());

    (void)co_await home->shutdown_within(10s);
    auto rest = co_await drain(got->first);
    CO_ASSERT_FALSE(rest.has_value());
    EXPECT_EQ(rest.error().kind(), FetchError::Kind::Net) << rest.error().message();
    got->first.stream.reset();
    EXPECT_TRUE(co_await eventually([&] { return live->closed(); }));

    // The Photo home back on another port: the next request dials afresh.
    auto again = co_await start_home();
    CO_ASSERT_TRUE(again.has_value());
    home.emplace(std::move(*again));
    learn(*home, TestFamily::id(f.home));
    auto next = co_await src.open(0, false);
    CO_ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next->reused);
    EXPECT_NE(next->live, live);
    co_await stop_nodes();
  });
}

TEST_F(DirectSourceTest, TheLastLookAsksAComputerWhoseDialEndedMeanwhile) {
  const Hash32 h = photo(1000);
  // The Mirror has the photo, the Photo home not.
  mirror_source->blobs = source->blobs;
  source->blobs[{h, fm::blob_kind::original}] = NotHere{};
  // Nothing answers on the Mirror's port yet: its dial runs on, resending,
  // until the Mirror starts there.
  std::optional<asio::ip::udp::socket> silent(
      std::in_place, ioc, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = silent->local_endpoint().port();
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_nodes());
    const auto mirror_id = TestFamily::id(f.mirror);
    viewer->ctx()->addresses.learn(
        mirror_id,
        qor_net::endpoint::to_book(qor_quic::SocketAddr(asio::ip::make_address("127.0.0.1"), port)),
        2, qor_clock::SystemClock::shared()->wall_ms());
    auto src = source_over({mirror_id, TestFamily::id(f.home)});
    auto ex = co_await asio::this_coro::executor;
    auto first = qa::spawn(ex, src.open(0, false));
    CO_ASSERT_TRUE(co_await eventually(
        [&] { return src.marks().dial_age(0, clock->monotonic()).has_value(); }));
    clock->advance(2s);
    // The Photo home holds the request until the Mirror's connection is in.
    home_handler->first = HomeHandler::First::hold;
    const auto listening = clock->listener_count();
    auto second = qa::spawn(ex, src.original(h, std::nullopt));
    CO_ASSERT_TRUE(co_await eventually([&] { return clock->listener_count() > listening; }));
    clock->advance(3s);
    CO_ASSERT_TRUE(co_await eventually([&] { return home_handler->sessions == 1; }));
    EXPECT_EQ(left_out("dial_still_running").size(), 1u);

    silent.reset();
    CO_ASSERT_TRUE(co_await start_mirror(port));
    CO_ASSERT_TRUE(co_await eventually([&] { return src.open_now(0) != nullptr; }));
    home_handler->released = true;
    auto got = co_await second.join();
    CO_ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->second, mirror_id);
    EXPECT_EQ(left_out("not_available").size(), 1u);
    auto bytes = co_await drain((*got)->first);
    EXPECT_EQ(bytes.value_or(0), 1000u);
    auto opened = co_await first.join();
    EXPECT_TRUE(opened.has_value() && opened->has_value());
    co_await stop_nodes();
  });
}

TEST_F(DirectSourceTest, ADialRefusedWithACodeClearsTheComputersBackOff) {
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await start_nodes());
    // The Mirror has learnt that the Viewer left the family; the Viewer not.
    (void)f.write(f.home, {TestFamily::removal(TestFamily::id(f.viewer))});
    CO_ASSERT_TRUE(co_await start_mirror(0));
    auto src = source_over({TestFamily::id(f.mirror)});
    src.marks().mark_failed(0, clock->monotonic(), 30s);
    clock->advance(31s);
    CO_ASSERT_FALSE(src.is_down(0));
    CO_ASSERT_EQ(src.marks().get(0).failures, 1u);
    auto opened = co_await src.open(0, true);
    CO_ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), FetchError::Kind::Refused) << opened.error();
    EXPECT_EQ(src.marks().get(0).failures, 0u);
    EXPECT_FALSE(src.is_down(0));
    co_await stop_nodes();
  });
}

}  // namespace
}  // namespace fetch_client_test
