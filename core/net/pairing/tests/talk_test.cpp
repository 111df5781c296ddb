// The pairing stream's messages over a real QUIC connection on 127.0.0.1
// between two bare endpoints; the waits run on the manual clock.

#include <gtest/gtest.h>

#include "talk_support.hpp"

namespace qor_net::pairing::testing {
namespace {

// The endpoints keep real time for QUIC itself, `a` by the system clock it is built with, while
// `recv_pair` and `abort` get the fixture's manual `clock`. A 30 s wait therefore passes only when
// a test advances that clock.
struct TalkTest : TalkFixture {
  qor_quic::Endpoint a = [this] {
    auto c = endpoint::free_builder(*f.home_keys, true, {"qor/pair/1"},
                                    qor_clock::SystemClock::shared());
    // Port 0 lets the system pick a free port, so the dialling side has to take the address from
    // `a.local_addrs()`.
    c.ipv4 = qor_quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    auto ep = *qor_quic::Endpoint::bind(rt.executor(), c);
    eps.push_back(ep);
    return ep;
  }();
  qor_quic::Endpoint b = endpoint_of(*f.phone_keys);

  // The accepting side's connection and stream halves with its reader, and
  // the dialling side's connection and stream.
  struct Pair {
    qor_quic::Connection here;
    qor_quic::SendStream send;
    std::optional<session::FrameRx> rx;
    qor_quic::Connection there;
    qor_quic::BiStream peer;
  };
  Pair pair() {
    return run([&]() -> asio::awaitable<Pair> {
      auto out = co_await b.connect(a.id(), a.local_addrs(), "qor/pair/1");
      auto in = co_await a.accept();
      auto acc = co_await in->handshake();
      auto bi = co_await out->open_bi();
      // Four bytes of big-endian length, here 1, then the CBOR body 0xa0. A QUIC stream reaches
      // the peer's accept only once something was sent on it, so without this write `accept_bi`
      // below would go on waiting. It also means the first `recv` on a new pair gives this frame
      // and not one the test sent.
      const std::uint8_t none[] = {0, 0, 0, 1, 0xa0};  // an empty map, for the stream to show
      (void)co_await bi->send.write_all(none);
      auto mine = co_await acc->connection.accept_bi();
      Pair p{acc->connection, std::move(mine->send), std::nullopt, *out, std::move(*bi)};
      p.rx.emplace(
          session::spawn_reader(co_await asio::this_coro::executor, std::move(mine->recv), clock));
      co_return p;
    }());
  }
  PairRecv recv(Pair& p, std::chrono::seconds limit = 30s) {
    return run(recv_pair(*p.rx, limit, clock));
  }
  void peer_sends(Pair& p, std::vector<std::uint8_t> bytes) {
    (void)run(p.peer.send.write_all(bytes));
  }
  // A failed read and a stream without a further frame both come back as nothing, so a comparison
  // with an expected map fails in either case.
  std::optional<qor_cbor::Map> peer_reads(Pair& p) {
    auto r = run(frame::read_frame(p.peer.recv, frame::max_frame));
    if (!r || !*r) return std::nullopt;
    return **r;
  }
};

TEST_F(TalkTest, WhatOneReceiveGives) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    PairRecv::Kind kind;
  };
  // The abort's body is a2 00 07 01 05, the map {0: 7, 1: 5}, behind a length of 5. The last
  // header reads 0x00100001 = 1,048,577, one byte over 1 MiB, and no body follows it, so the
  // refusal has to come from the length alone.
  const std::vector<Case> cases{
      {"an abort", {0, 0, 0, 5, 0xa2, 0x00, 0x07, 0x01, 0x05}, PairRecv::Kind::message},
      {"an abort without its reason", {0, 0, 0, 3, 0xa1, 0x00, 0x07}, PairRecv::Kind::bad},
      {"an empty frame", {0, 0, 0, 0}, PairRecv::Kind::bad},
      {"a frame over 1 MiB", {0, 0x10, 0, 1}, PairRecv::Kind::bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    auto p = pair();
    EXPECT_EQ(recv(p).kind, PairRecv::Kind::bad);  // the empty map that opened the stream
    peer_sends(p, c.bytes);
    auto got = recv(p);
    EXPECT_EQ(got.kind, c.kind);
    if (c.kind == PairRecv::Kind::message) {
      EXPECT_EQ(got.msg, (msg::PairMsg{msg::PairAbort{AbortReason::from_code(5)}}));
    }
  }
  // The log is cleared at the start of each pass, so this counts the lines of the last case only.
  EXPECT_EQ(log.with_message("pairing message refused").size(), 1u);
}

TEST_F(TalkTest, SilenceTimesOutAndAnEndIsClosed) {
  auto p = pair();
  (void)recv(p);
  auto waiting = rt.spawn(recv_pair(*p.rx, 30s, clock));
  // Real time for the spawned wait to set its deadline. If the clock moved first, the 30 s would
  // count from the later time and the steps below would fall short of it.
  std::this_thread::sleep_for(20ms);
  clock->advance(29'900ms);
  // Leaves a wait that ends too early the time to show it; 29.9 s have passed on the manual clock,
  // and the next 100 ms make up the full 30 s.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waiting.is_finished());
  clock->advance(100ms);
  EXPECT_TRUE(eventually([&] { return waiting.is_finished(); }));
  EXPECT_EQ(waiting.wait_blocking()->kind, PairRecv::Kind::timed_out);

  (void)p.peer.send.finish();
  EXPECT_EQ(recv(p).kind, PairRecv::Kind::closed);

  // The first pair's stream has ended, so closing the whole connection needs a new pair. Its close
  // code 7 makes no difference to the result.
  auto q = pair();
  (void)recv(q);
  q.there.close(7, "");
  EXPECT_EQ(recv(q).kind, PairRecv::Kind::closed);
}

TEST_F(TalkTest, AbortsSayTheirReasonAndClose) {
  struct Case {
    AbortReason reason;
    std::string text;
  };
  // A code without a name of its own, such as 99, keeps its number on the wire and is logged as
  // other.
  for (const Case& c : {Case{AbortReason::numbers_differ, "numbers_differ (6)"},
                        Case{AbortReason::from_code(99), "other (99)"}}) {
    log.clear();
    auto p = pair();
    // Nothing advances the manual clock here, so `abort` has to finish without its time limit
    // running out.
    run(abort(p.here, std::move(p.send), c.reason, clock));
    EXPECT_EQ(peer_reads(p), (qor_cbor::Map{}.with(0u, 7u).with(1u, c.reason.code())));
    EXPECT_EQ(closed_with(p.there), 0u);
    const auto lines = log.with_message("pairing aborted here");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields.at("reason"), c.text);
  }
  // The joining side's abort says cancelled and gives the join's end.
  auto p = pair();
  auto e = run(phone_abort(p.here, std::move(p.send), AbortReason::cancelled, clock));
  EXPECT_EQ(e.message(), "pairing ended: cancelled (13)");
  EXPECT_EQ(peer_reads(p), (qor_cbor::Map{}.with(0u, 7u).with(1u, 13u)));

  // A peer that never reads still sees the close, 2 s later at most.
  auto q = pair();
  (void)q.peer.recv.stop(0);
  // Spawned and not run to its end, because the test itself must move the clock while `abort` is
  // waiting.
  auto h = rt.spawn(abort(q.here, std::move(q.send), AbortReason::timeout, clock));
  std::this_thread::sleep_for(30ms);
  clock->advance(2s);
  EXPECT_TRUE(eventually([&] { return h.is_finished(); }));
  EXPECT_EQ(closed_with(q.there), 0u);
}

}  // namespace
}  // namespace qor_net::pairing::testing
