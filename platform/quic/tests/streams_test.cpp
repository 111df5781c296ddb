// Streams: large and many transfers byte for byte, the stream limit, reset
// and stop codes, the end of a stream, and flow control holding writers back.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "endpoint_access.hpp"
#include "quic_support.hpp"

namespace qor_quic::testing {
namespace streams_test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

Task<void> real_sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

Task<std::expected<std::vector<std::uint8_t>, Error>> read_all(RecvStream& r) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (!*n) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
  }
}

class StreamsTest : public PairFixture {};

// The server echoes every bidirectional stream, each in its own task.
Task<void> echo_streams(Connection conn) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    asio::co_spawn(
        ex,
        [](BiStream s) -> Task<void> {
          std::vector<std::uint8_t> buf(256 * 1024);
          for (;;) {
            auto n = co_await s.recv.read_some(buf);
            if (!n || !*n) break;
            auto w = co_await s.send.write_all(std::span(buf.data(), **n));
            if (!w) co_return;
          }
          (void)s.send.finish();
        }(std::move(*bi)),
        asio::detached);
  }
}

TEST_F(StreamsTest, SixtyFourMebibytesEchoedOnOneStream) {
  run([&]() -> Task<void> {
    auto p = co_await pair();
    CO_ASSERT_TRUE(p.has_value());
    auto& [c, s] = *p;
    asio::co_spawn(co_await asio::this_coro::executor, echo_streams(s), asio::detached);
    auto bi = co_await c.open_bi();
    CO_ASSERT_OK(bi);
    auto data = pattern(64u << 20, 3);
    auto writer = [&]() -> Task<void> {
      auto w = co_await bi->send.write_all(data);
      EXPECT_TRUE(w.has_value());
      EXPECT_TRUE(bi->send.finish().has_value());
    };
    std::vector<std::uint8_t> back;
    auto reader = [&]() -> Task<void> {
      auto r = co_await read_all(bi->recv);
      CO_ASSERT_OK(r);
      back = std::move(*r);
    };
    co_await (writer() && reader());
    EXPECT_TRUE(back == data) << "echo differs, got " << back.size() << " bytes";
    auto st = c.stats();
    EXPECT_GT(st.bytes_sent, data.size());
    EXPECT_GT(st.bytes_received, data.size());
    // Loopback carries datagrams of up to 64 KiB, which the connection
    // grows to.
    EXPECT_GT(st.datagrams_received, data.size() / 65536);
    CO_ASSERT_TRUE(st.paths.size() == 1u);
    EXPECT_EQ(st.paths[0].second.bytes_sent, st.bytes_sent);
    c.close(0, {});
  });
}

TEST_F(StreamsTest, AThousandSmallRequestsInParallelUnderTheStreamLimit) {
  run([&]() -> Task<void> {
    auto p = co_await pair();
    CO_ASSERT_TRUE(p.has_value());
    auto& [c, s] = *p;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo_streams(s), asio::detached);
    int done = 0, good = 0;
    asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
    for (int i = 0; i < 1000; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> Task<void> {
            auto req =
                pattern(100 + static_cast<std::size_t>(i) % 900, static_cast<std::uint8_t>(i));
            auto bi = co_await c.open_bi();
            if (bi && (co_await bi->send.write_all(req)) && bi->send.finish()) {
              auto back = co_await read_all(bi->recv);
              if (back && *back == req) ++good;
            }
            if (++done == 1000) all_done.cancel();
          },
          asio::detached);
    }
    co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(good, 1000);
    c.close(0, {});
  });
}

TEST_F(StreamsTest, The65thBidiStreamWaitsUntilOneCloses) {
  run([&]() -> Task<void> {
    auto p = co_await pair();
    CO_ASSERT_TRUE(p.has_value());
    auto& [c, s] = *p;
    std::vector<BiStream> mine;
    for (int i = 0; i < 64; ++i) {
      auto bi = co_await c.open_bi();
      CO_ASSERT_OK(bi);
      std::uint8_t one = static_cast<std::uint8_t>(i);
      CO_ASSERT_OK(co_await bi->send.write_all(std::span(&one, 1)));
      mine.push_back(std::move(*bi));
    }
    // The 65th is held back by the acceptor's limit of 64.
    auto raced = co_await (c.open_bi() || real_sleep(std::chrono::milliseconds(300)));
    EXPECT_EQ(raced.index(), 1u) << "the 65th stream opened at once";

    // Ending one stream fully on both sides gives the credit back.
    auto theirs = co_await s.accept_bi();
    CO_ASSERT_OK(theirs);
    CO_ASSERT_OK(mine[0].send.finish());
    CO_ASSERT_OK(theirs->send.finish());
    auto got = co_await read_all(theirs->recv);
    CO_ASSERT_OK(got);
    auto end = co_await read_all(mine[0].recv);
    CO_ASSERT_OK(end);
    auto next = co_await (c.open_bi() || real_sleep(std::chrono::seconds(10)));
    CO_ASSERT_TRUE(next.index() == 0);
    EXPECT_TRUE(std::get<0>(next).has_value());
    c.close(0, {});
  });
}

// Streams opened and written while the congestion window is full (no
// acknowledgement reaches the dialler meanwhile) go out once it opens in the
// order they were opened, which is the order the acceptor takes them in.
TEST_F(StreamsTest, StreamsWrittenWhileTheWindowIsFullAreTakenInTheirOrder) {
  // Shared: the endpoint keeps its loss rule until it closes, after the body.
  auto deaf = std::make_shared<bool>(false);
  detail::EndpointAccess::set_receive_loss(*client, [deaf] { return *deaf; });
  run([&]() -> Task<void> {
    auto p = co_await pair();
    CO_ASSERT_TRUE(p.has_value());
    auto& [c, s] = *p;
    auto ex = co_await asio::this_coro::executor;
    std::vector<BiStream> mine;
    auto bulk = co_await c.open_bi();
    CO_ASSERT_OK(bulk);
    *deaf = true;
    // More than a window, less than the stream's credit and send buffer.
    CO_ASSERT_OK(co_await bulk->send.write_all(pattern(768 * 1024, 1)));
    mine.push_back(std::move(*bulk));
    for (std::uint8_t i = 0; i < 4; ++i) {
      // Each write gets its own attempt to send before the next stream.
      co_await asio::post(ex, asio::use_awaitable);
      auto bi = co_await c.open_bi();
      CO_ASSERT_OK(bi);
      CO_ASSERT_OK(co_await bi->send.write_all(std::span(&i, 1)));
      mine.push_back(std::move(*bi));
    }
    co_await asio::post(ex, asio::use_awaitable);
    *deaf = false;
    for (const auto& m : mine) {
      auto theirs = co_await s.accept_bi();
      CO_ASSERT_OK(theirs);
      EXPECT_EQ(theirs->recv.id(), m.send.id());
    }
    c.close(0, {});
  });
}

TEST_F(StreamsTest, UniStreamsBeyondTheLimitOpenAsEarlierOnesEnd) {
  run([&]() -> Task<void> {
    auto p = co_await pair();
    CO_ASSERT_TRUE(p.has_value());
    auto& [c, s] = *p;
    std::vector<std::uint8_t> msg{7, 7, 7};
    auto send = [&]() -> Task<void> {
      for (int i = 0; i < 20; ++i) {
        auto u = co_await c.open_uni();
        CO_ASSERT_OK(u);
        CO_ASSERT_OK(co_await u->write_all(msg));
        CO_ASSERT_OK(u->finish());
      }
    };
    int got = 0;
    auto receive = [&]() -> Task<void> {
      for (int i = 0; i < 20; ++i) {
        auto u = co_await s.accept_uni();
        CO_ASSERT_OK(u);
        auto all = co_await read_all(*u);
        CO_ASSERT_OK(all);
        if (*all == msg) ++got;
      }
    };
    co_await (send() && receive());
    EXPECT_EQ(got, 20);
    c.close(0, {});
  });
}

// A peer that opens and ends streams nobody takes must not get their places
// back: else it opens streams without limit, each queued with its buffer.
TEST_F(StreamsTest, StreamsEndedBeforeTheyAreTakenKeepTheirPlace) {
  run([&]() -> Task<void> {
    auto p = co_await pair();
    CO_ASSERT_TRUE(p.has_value());
    auto& [c, s] = *p;
    std::uint8_t one = 1;
    for (int i = 0; i < 8; ++i) {  // the acceptor allows 8 uni streams
      auto u = co_await c.open_uni();
      CO_ASSERT_OK(u);
      CO_ASSERT_OK(co_await u->write_all(std::span(&one, 1)));
      CO_ASSERT_OK(u->finish());
      auto acked = co_await u->stopped();
      CO_ASSERT_OK(acked);
      EXPECT_FALSE(acked->has_value());
    }
    auto bi = co_await c.open_bi();
    CO_ASSERT_OK(bi);
    CO_ASSERT_OK(bi->send.finish());
    auto theirs = co_await s.accept_bi();
    CO_ASSERT_OK(theirs);
    CO_ASSERT_OK(theirs->send.finish());
    CO_ASSERT_OK(co_await read_all(bi->recv));  // a round trip after the ends
    auto raced = co_await (c.open_uni() || real_sleep(std::chrono::milliseconds(300)));
    EXPECT_EQ(raced.index(), 1u) << "a ninth stream opened while eight wait untaken";

    // Taking one gives its place back.
    auto first = co_await s.accept_uni();
    CO_ASSERT_OK(first);
    auto next = co_await (c.open_uni() || real_sleep(std::chrono::seconds(10)));
    CO_ASSERT_TRUE(next.index() == 0);
    EXPECT_TRUE(std::get<0>(next).has_value());
    c.close(0, {});
  });
}

TEST_F(StreamsTest, ResetStopAndFinishAreSeenAsSuch) {
  run([&]() -> Task<void> {
    auto p = co_await pair();
    CO_ASSERT_TRUE(p.has_value());
    auto& [c, s] = *p;

    // reset(77): the reader sees the peer's reset with that code.
    auto a = co_await c.open_bi();
    CO_ASSERT_OK(a);
    std::vector<std::uint8_t> hello{1, 2, 3};
    CO_ASSERT_OK(co_await a->send.write_all(hello));
    auto sa = co_await s.accept_bi();
    CO_ASSERT_OK(sa);
    std::vector<std::uint8_t> buf(3);
    auto first = co_await sa->recv.read_exact(buf);
    CO_ASSERT_OK(first);
    EXPECT_EQ(*first, 3u);
    CO_ASSERT_OK(a->send.reset(77));
    std::vector<std::uint8_t> more(16);
    auto r = co_await sa->recv.read_some(more);
    CO_ASSERT_TRUE(!r.has_value());
    EXPECT_EQ(r.error().code(), "stream_reset");
    EXPECT_EQ(r.error().app_code(), 77u);

    // stop(88) on a bidirectional stream whose reader also gives up its
    // own sending side (as a refusing peer does): the writer sees 88.
    auto b = co_await c.open_bi();
    CO_ASSERT_OK(b);
    CO_ASSERT_OK(co_await b->send.write_all(hello));
    auto sb = co_await s.accept_bi();
    CO_ASSERT_OK(sb);
    CO_ASSERT_OK(sb->recv.stop(88));
    CO_ASSERT_OK(sb->send.reset(88));
    auto stopped = co_await b->send.stopped();
    CO_ASSERT_OK(stopped);
    EXPECT_EQ(*stopped, std::optional<std::uint64_t>(88));
    auto w = co_await b->send.write_all(hello);
    CO_ASSERT_TRUE(!w.has_value());
    EXPECT_EQ(w.error().code(), "stream_stopped");
    EXPECT_EQ(w.error().app_code(), 88u);

    // stop(99) on a unidirectional stream: its writer sees 99.
    auto up = co_await c.open_uni();
    CO_ASSERT_OK(up);
    CO_ASSERT_OK(co_await up->write_all(hello));
    auto sup = co_await s.accept_uni();
    CO_ASSERT_OK(sup);
    CO_ASSERT_OK(sup->stop(99));
    auto ustop = co_await up->stopped();
    CO_ASSERT_OK(ustop);
    EXPECT_EQ(*ustop, std::optional<std::uint64_t>(99));

    // finish: the end of the stream, not an error; read_exact stops short.
    auto d = co_await c.open_bi();
    CO_ASSERT_OK(d);
    CO_ASSERT_OK(co_await d->send.write_all(hello));
    CO_ASSERT_OK(d->send.finish());
    EXPECT_EQ(d->send.finish().error().code(), "stream_closed");
    auto sd = co_await s.accept_bi();
    CO_ASSERT_OK(sd);
    std::vector<std::uint8_t> big(10);
    auto n = co_await sd->recv.read_exact(big);
    CO_ASSERT_OK(n);
    EXPECT_EQ(*n, 3u);
    auto eos = co_await sd->recv.read_some(big);
    CO_ASSERT_OK(eos);
    EXPECT_FALSE(eos->has_value());
    auto again = co_await sd->recv.read_some(big);
    CO_ASSERT_OK(again);
    EXPECT_FALSE(again->has_value());
    // The writer learns that everything arrived.
    auto acked = co_await d->send.stopped();
    CO_ASSERT_OK(acked);
    EXPECT_FALSE(acked->has_value());

    // A unidirectional stream carries data one way.
    auto u = co_await c.open_uni();
    CO_ASSERT_OK(u);
    CO_ASSERT_OK(co_await u->write_all(hello));
    CO_ASSERT_OK(u->finish());
    auto su = co_await s.accept_uni();
    CO_ASSERT_OK(su);
    auto all = co_await read_all(*su);
    CO_ASSERT_OK(all);
    EXPECT_EQ(*all, hello);
    c.close(0, {});
  });
}

// A stream the peer resets before any byte of it left reaches this side as
// the reset alone: it is still handed over, in its turn before the peer's
// next stream, and reading it gives the reset with its code.
TEST_F(StreamsTest, AStreamResetBeforeAnyOfItArrivedIsStillTaken) {
  run([&]() -> Task<void> {
    auto p = co_await pair();
    CO_ASSERT_TRUE(p.has_value());
    auto& [c, s] = *p;
    const std::vector<std::uint8_t> hello{1, 2, 3};
    std::vector<std::uint8_t> buf(16);

    auto a = co_await c.open_bi();
    CO_ASSERT_OK(a);
    CO_ASSERT_OK(a->send.reset(21));
    // A later stream with bytes: once it is here, so is the reset before it.
    auto b = co_await c.open_bi();
    CO_ASSERT_OK(b);
    CO_ASSERT_OK(co_await b->send.write_all(hello));
    CO_ASSERT_OK(b->send.finish());
    auto sa = co_await s.accept_bi();
    CO_ASSERT_OK(sa);
    CO_ASSERT_TRUE(sa->recv.id() == a->send.id());
    auto r = co_await sa->recv.read_some(buf);
    CO_ASSERT_TRUE(!r.has_value());
    EXPECT_EQ(r.error().code(), "stream_reset");
    EXPECT_EQ(r.error().app_code(), 21u);
    // The QUIC machine keeps nothing of such a stream: its other half is
    // closed too, and says so rather than take bytes nobody sends.
    auto w = co_await sa->send.write_all(hello);
    CO_ASSERT_TRUE(!w.has_value());
    EXPECT_EQ(w.error().code(), "stream_closed");
    auto sb = co_await s.accept_bi();
    CO_ASSERT_OK(sb);
    CO_ASSERT_TRUE(sb->recv.id() == b->send.id());
    auto all = co_await read_all(sb->recv);
    CO_ASSERT_OK(all);
    EXPECT_EQ(*all, hello);

    // The same for a unidirectional stream.
    auto u = co_await c.open_uni();
    CO_ASSERT_OK(u);
    CO_ASSERT_OK(u->reset(22));
    auto v = co_await c.open_uni();
    CO_ASSERT_OK(v);
    CO_ASSERT_OK(co_await v->write_all(hello));
    CO_ASSERT_OK(v->finish());
    auto su = co_await s.accept_uni();
    CO_ASSERT_OK(su);
    CO_ASSERT_TRUE(su->id() == u->id());
    auto ur = co_await su->read_some(buf);
    CO_ASSERT_TRUE(!ur.has_value());
    EXPECT_EQ(ur.error().code(), "stream_reset");
    EXPECT_EQ(ur.error().app_code(), 22u);
    auto sv = co_await s.accept_uni();
    CO_ASSERT_OK(sv);
    auto vall = co_await read_all(*sv);
    CO_ASSERT_OK(vall);
    EXPECT_EQ(*vall, hello);
    EXPECT_FALSE(c.close_reason().has_value());
    EXPECT_FALSE(s.close_reason().has_value());
    c.close(0, {});
  });
}

// Streams reset before any of them came give their places back at once;
// while nobody takes them they are bounded by the peer's limit again: past
// that the peer is failed rather than held back.
TEST_F(StreamsTest, StreamsResetBeforeTheyCameAreBoundedUntilTaken) {
  run([&]() -> Task<void> {
    auto p = co_await pair();
    CO_ASSERT_TRUE(p.has_value());
    auto& [c, s] = *p;
    const std::vector<std::uint8_t> hello{1, 2, 3};
    std::vector<std::uint8_t> buf(16);
    // Eight at a time (the acceptor allows 8 uni streams) wait untaken and
    // are taken in their order, twice: taking them makes room again.
    for (int round = 0; round < 2; ++round) {
      std::vector<std::int64_t> ids;
      for (std::uint64_t i = 0; i < 8; ++i) {
        auto u = co_await c.open_uni();
        CO_ASSERT_OK(u);
        CO_ASSERT_OK(u->reset(30 + i));
        ids.push_back(u->id());
      }
      auto last = co_await c.open_uni();
      CO_ASSERT_OK(last);
      CO_ASSERT_OK(co_await last->write_all(hello));
      CO_ASSERT_OK(last->finish());
      for (std::uint64_t i = 0; i < 8; ++i) {
        auto su = co_await s.accept_uni();
        CO_ASSERT_OK(su);
        CO_ASSERT_TRUE(su->id() == ids[i]);
        auto r = co_await su->read_some(buf);
        CO_ASSERT_TRUE(!r.has_value());
        EXPECT_EQ(r.error().app_code(), 30 + i);
      }
      auto sl = co_await s.accept_uni();
      CO_ASSERT_OK(sl);
      auto all = co_await read_all(*sl);
      CO_ASSERT_OK(all);
      EXPECT_EQ(*all, hello);
    }
    EXPECT_FALSE(s.close_reason().has_value());

    // A ninth while eight wait untaken: the connection fails.
    for (int i = 0; i < 9; ++i) {
      auto u = co_await c.open_uni();
      CO_ASSERT_OK(u);
      CO_ASSERT_OK(u->reset(40));
    }
    auto theirs = co_await c.closed();
    EXPECT_EQ(theirs.reason.kind, CloseKind::transport_error);
    EXPECT_EQ(theirs.reason.code, 0x4u);  // STREAM_LIMIT_ERROR
    auto mine = co_await s.closed();
    EXPECT_EQ(mine.reason.kind, CloseKind::transport_error);
    EXPECT_EQ(mine.reason.code, 0x4u);
    EXPECT_EQ(mine.reason.reason, "too many reset streams waiting to be taken");
  });
}

// A stream written and reset at once, before the peer takes it, as a
// server gives up a slow answer: whichever of its bytes and its reset come
// first, the peer takes it and reads the reset.
TEST_F(StreamsTest, AStreamWrittenAndResetBeforeItIsTakenGivesTheReset) {
  run([&]() -> Task<void> {
    auto p = co_await pair();
    CO_ASSERT_TRUE(p.has_value());
    auto& [c, s] = *p;
    const std::vector<std::uint8_t> bytes(1000, 7);
    for (int i = 0; i < 20; ++i) {
      auto a = co_await c.open_bi();
      CO_ASSERT_OK(a);
      CO_ASSERT_OK(co_await a->send.write(bytes));
      CO_ASSERT_OK(a->send.reset(8));
      auto b = co_await c.open_bi();
      CO_ASSERT_OK(b);
      CO_ASSERT_OK(b->send.finish());
      auto sa = co_await s.accept_bi();
      CO_ASSERT_OK(sa);
      CO_ASSERT_TRUE(sa->recv.id() == a->send.id());
      std::vector<std::uint8_t> buf(4096);
      std::size_t got = 0;
      for (;;) {
        auto n = co_await sa->recv.read_some(buf);
        if (!n) {
          EXPECT_EQ(n.error().code(), "stream_reset");
          EXPECT_EQ(n.error().app_code(), 8u);
          break;
        }
        CO_ASSERT_TRUE(n->has_value());
        got += **n;
      }
      EXPECT_LE(got, bytes.size());
      auto sb = co_await s.accept_bi();
      CO_ASSERT_OK(sb);
      CO_ASSERT_TRUE(sb->recv.id() == b->send.id());
    }
    c.close(0, {});
  });
}

// A reader that stops without giving up its own sending half: the writer,
// waiting for room, learns the code at once, and the other half goes on.
TEST_F(StreamsTest, AStopAloneReachesAWaitingWriterAndTheOtherHalfGoesOn) {
  run(
      [&]() -> Task<void> {
        auto p = co_await pair();
        CO_ASSERT_TRUE(p.has_value());
        auto& [c, s] = *p;
        auto b = co_await c.open_bi();
        CO_ASSERT_OK(b);
        // More than the windows and the send buffer hold.
        auto data = pattern(32u << 20, 3);
        std::expected<void, Error> written{};
        std::optional<BiStream> sb;
        auto writer = [&]() -> Task<void> { written = co_await b->send.write_all(data); };
        auto stopper = [&]() -> Task<void> {
          auto a = co_await s.accept_bi();
          if (!a) co_return;
          sb.emplace(std::move(*a));
          std::vector<std::uint8_t> first(1024);
          (void)co_await sb->recv.read_exact(first);
          (void)sb->recv.stop(55);
        };
        co_await (writer() && stopper());
        CO_ASSERT_TRUE(sb.has_value());
        CO_ASSERT_TRUE(!written.has_value());
        EXPECT_EQ(written.error().code(), "stream_stopped");
        EXPECT_EQ(written.error().app_code(), 55u);
        auto stopped = co_await b->send.stopped();
        CO_ASSERT_OK(stopped);
        EXPECT_EQ(*stopped, std::optional<std::uint64_t>(55));

        std::vector<std::uint8_t> reply{7, 8, 9};
        CO_ASSERT_OK(co_await sb->send.write_all(reply));
        CO_ASSERT_OK(sb->send.finish());
        auto all = co_await read_all(b->recv);
        CO_ASSERT_OK(all);
        EXPECT_EQ(*all, reply);
        c.close(0, {});
      },
      std::chrono::seconds(60));
}

// A stream that found the connection's window used up by another goes on
// once that window grows, though its own window never changed.
TEST_F(StreamsTest, AStreamHeldByTheConnectionWindowGoesOnWhenItGrows) {
  auto sc = config(1, {kAlpn});
  sc.transport.receive_window = 256 * 1024;
  sc.transport.stream_receive_window = 256 * 1024;
  server.emplace(bind(std::move(sc)));
  run(
      [&]() -> Task<void> {
        auto p = co_await pair();
        CO_ASSERT_TRUE(p.has_value());
        auto& [c, s] = *p;
        auto a = co_await c.open_bi();
        CO_ASSERT_OK(a);
        auto first = pattern(256 * 1024, 1);
        CO_ASSERT_OK(co_await a->send.write_all(first));
        CO_ASSERT_OK(a->send.finish());
        // The first stream's bytes fill the connection's window before the
        // second tries to send.
        co_await real_sleep(std::chrono::milliseconds(100));
        auto b = co_await c.open_bi();
        CO_ASSERT_OK(b);
        auto second = pattern(64 * 1024, 2);
        CO_ASSERT_OK(co_await b->send.write_all(second));
        CO_ASSERT_OK(b->send.finish());
        co_await real_sleep(std::chrono::milliseconds(100));

        auto sa = co_await s.accept_bi();
        CO_ASSERT_OK(sa);
        auto got_a = co_await read_all(sa->recv);
        CO_ASSERT_OK(got_a);
        EXPECT_EQ(*got_a, first);
        auto sb = co_await s.accept_bi();
        CO_ASSERT_OK(sb);
        auto got_b = co_await read_all(sb->recv);
        CO_ASSERT_OK(got_b);
        EXPECT_EQ(*got_b, second);
        c.close(0, {});
      },
      std::chrono::seconds(30));
}

TEST_F(StreamsTest, FlowControlHoldsAWriterBackUntilThePeerReads) {
  run([&]() -> Task<void> {
    auto p = co_await pair();
    CO_ASSERT_TRUE(p.has_value());
    auto& [c, s] = *p;
    auto bi = co_await c.open_bi();
    CO_ASSERT_OK(bi);
    auto data = pattern(48u << 20, 9);
    std::size_t accepted = 0;
    auto writer = [&]() -> Task<void> {
      auto rest = std::span<const std::uint8_t>(data).subspan(accepted);
      while (!rest.empty()) {
        auto n = co_await bi->send.write(rest);
        if (!n) co_return;
        accepted += *n;
        rest = rest.subspan(*n);
      }
      (void)bi->send.finish();
    };
    // Nobody reads yet: the writer stops after the windows and its buffer.
    auto raced = co_await (writer() || real_sleep(std::chrono::milliseconds(500)));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_GT(accepted, 0u);
    EXPECT_LT(accepted, 16u << 20) << "the writer was not held back";

    // Once the peer reads, every byte arrives.
    auto sb = co_await s.accept_bi();
    CO_ASSERT_OK(sb);
    std::vector<std::uint8_t> got;
    auto reader = [&]() -> Task<void> {
      auto r = co_await read_all(sb->recv);
      if (r) got = std::move(*r);
    };
    co_await (writer() && reader());
    EXPECT_TRUE(got.size() == data.size() && std::equal(got.begin(), got.end(), data.begin()));
    c.close(0, {});
  });
}

}  // namespace
}  // namespace streams_test
}  // namespace qor_quic::testing
