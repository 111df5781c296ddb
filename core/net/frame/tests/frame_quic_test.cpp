// Frames over real QUIC connections on loopback: large frames both ways, a
// clean end, and the errors of closes, resets and stops seen mid-read.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "qor/net/frame/frame.hpp"
#include "quic_support.hpp"

namespace qor_net::frame {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using qor_cbor::Bytes;
using qor_cbor::Map;
using qor_quic::BiStream;
using qor_quic::Connection;
using qor_quic::testing::pattern;

// Gives each test a connected pair and one open stream between them, positioned at a frame
// boundary.
class FrameQuicTest : public qor_quic::testing::PairFixture {
 protected:
  // A stream from the dialler that the acceptor has taken, with one small
  // frame already through, so that both sides know of it.
  Task<std::optional<std::pair<BiStream, BiStream>>> streams(Connection& c, Connection& s) {
    auto mine = co_await c.open_bi();
    if (!mine) co_return std::nullopt;
    // Written before the accept: opening a QUIC stream sends nothing by itself, so the acceptor
    // would have no stream to take.
    if (!co_await write_frame(mine->send, Map{}.with(0, 1))) co_return std::nullopt;
    auto theirs = co_await s.accept_bi();
    if (!theirs) co_return std::nullopt;
    // Taking the setup frame off the stream here lets each test start with its own first frame.
    auto first = co_await read_frame(theirs->recv, max_frame);
    if (!first || !*first) co_return std::nullopt;
    co_return std::make_pair(std::move(*mine), std::move(*theirs));
  }

  // Runs body(dialled, accepted, dialler's stream, acceptor's stream) on a
  // fresh connection.
  template <class F>
  void on_streams(F body) {
    run([&]() -> Task<void> {
      auto p = co_await pair();
      CO_ASSERT_TRUE(p.has_value());
      auto st = co_await streams(p->first, p->second);
      CO_ASSERT_TRUE(st.has_value());
      // The pair and the streams live in this coroutine's frame, so they outlast everything body
      // awaits.
      co_await body(p->first, p->second, st->first, st->second);
    });
  }
};

TEST_F(FrameQuicTest, FramesUpToTheLimitTravelBothWaysAndAFinishIsACleanEnd) {
  on_streams([&](Connection&, Connection&, BiStream& mine, BiStream& theirs) -> Task<void> {
    // The content is 9 bytes short of the limit because the rest needs 9: a2 for the map, 00 10
    // for the first pair, 02 for the second key and 5 for the byte string's head. The body is then
    // exactly max_frame.
    const Map big = Map{}.with(0, 16).with(2, Bytes(pattern(max_frame - 9, 3)));
    const Map small = Map{}.with(0, 4).with(1, 0);
    auto send = [&]() -> Task<void> {
      CO_ASSERT_OK(co_await write_frame(mine.send, big));
      CO_ASSERT_OK(co_await write_frame(mine.send, small));
      // Finishing ends this direction only; the acceptor can still write back on the same stream
      // below.
      CO_ASSERT_OK(mine.send.finish());
    };
    auto receive = [&]() -> Task<void> {
      auto a = co_await read_frame_sized(theirs.recv, max_frame);
      CO_ASSERT_TRUE(a && *a);
      EXPECT_EQ((*a)->size, max_frame + 4);
      EXPECT_TRUE((*a)->map == big);
      auto b = co_await read_frame(theirs.recv, max_frame);
      CO_ASSERT_TRUE(b && *b);
      EXPECT_EQ(**b, small);
      auto end = co_await read_frame(theirs.recv, max_frame);
      // The outer value says that nothing failed, the empty inner one that no further frame came.
      CO_ASSERT_TRUE(end.has_value());
      EXPECT_FALSE(end->has_value());
    };
    // Both sides have to run together: a frame this large can exceed the flow-control window, and
    // then the write cannot complete until the other side reads.
    co_await (send() && receive());

    // And back, on the acceptor's half.
    auto back = [&]() -> Task<void> { CO_ASSERT_OK(co_await write_frame(theirs.send, small)); };
    auto got = [&]() -> Task<void> {
      auto m = co_await read_frame(mine.recv, max_frame);
      CO_ASSERT_TRUE(m && *m);
      EXPECT_EQ(**m, small);
    };
    co_await (back() && got());
  });
}

TEST_F(FrameQuicTest, ThePeerClosingTheConnectionEndsAPendingRead) {
  // One code with a name and one without; both must arrive unchanged.
  for (std::uint64_t code : {12u, 99u}) {
    on_streams([&](Connection& c, Connection&, BiStream& mine, BiStream& theirs) -> Task<void> {
      auto reader = [&]() -> Task<void> {
        auto r = co_await read_frame(theirs.recv, max_frame);
        CO_ASSERT_TRUE(!r.has_value());
        // The frame is incomplete, yet this is not truncated: the read fails with an error instead
        // of reporting the end of the stream.
        EXPECT_EQ(r.error(), FrameError::peer_closed(code));
        EXPECT_EQ(r.error().error_code(), codes::ErrorCode::from_code(code));
        if (code == 12) {
          EXPECT_EQ(r.error().message(), "the peer closed the connection: device_removed (12)");
          EXPECT_EQ(r.error().error_code(), codes::ErrorCode::device_removed);
        } else {
          EXPECT_EQ(r.error().message(), "the peer closed the connection: other (99)");
        }
      };
      auto closer = [&]() -> Task<void> {
        // Half a frame first: the close lands inside the body.
        const Bytes half{0, 0, 0, 9, 0xa1};
        // The prefix announces 9 bytes and one follows. QUIC need not deliver data still under way
        // at a close, but the expected error is the same wherever the reader has got to.
        CO_ASSERT_OK(co_await mine.send.write_all(half));
        c.close(code, "bye");
        co_return;
      };
      co_await (reader() && closer());
    });
  }
}

TEST_F(FrameQuicTest, AResetStreamIsPeerStopped) {
  on_streams([&](Connection&, Connection&, BiStream& mine, BiStream& theirs) -> Task<void> {
    auto reader = [&]() -> Task<void> {
      auto r = co_await read_frame(theirs.recv, max_frame);
      CO_ASSERT_TRUE(!r.has_value());
      EXPECT_EQ(r.error(), FrameError::peer_stopped(5));
      EXPECT_EQ(r.error().error_code(), codes::ErrorCode::not_ready);
    };
    auto resetter = [&]() -> Task<void> {
      // Half a prefix. A finish at this point would give truncated; the reset must give
      // peer_stopped with its code instead.
      const Bytes two{0, 0};
      CO_ASSERT_OK(co_await mine.send.write_all(two));
      CO_ASSERT_OK(mine.send.reset(5));
    };
    co_await (reader() && resetter());
  });
}

TEST_F(FrameQuicTest, AStopFromThePeerFailsTheNextWrite) {
  on_streams([&](Connection&, Connection&, BiStream& mine, BiStream& theirs) -> Task<void> {
    CO_ASSERT_OK(theirs.recv.stop(31));
    // Waits until the stop has crossed the connection, because a write begun earlier could still
    // succeed.
    auto seen = co_await mine.send.stopped();
    CO_ASSERT_TRUE(seen.has_value() && *seen == std::optional<std::uint64_t>(31));
    auto w = co_await write_frame(mine.send, Map{}.with(0, 4).with(1, 0));
    CO_ASSERT_TRUE(!w.has_value());
    EXPECT_EQ(w.error(), FrameError::peer_stopped(31));
    EXPECT_EQ(w.error().message(), "the peer stopped the stream: busy (31)");
  });
}

TEST_F(FrameQuicTest, ACloseHereEndsAPendingReadAsCancelled) {
  // Reader and closer are on the same side here, so the error is closed_here and not peer_closed.
  on_streams([&](Connection&, Connection& s, BiStream&, BiStream& theirs) -> Task<void> {
    auto reader = [&]() -> Task<void> {
      auto r = co_await read_frame(theirs.recv, max_frame);
      CO_ASSERT_TRUE(!r.has_value());
      EXPECT_EQ(r.error(), FrameError::closed_here());
      EXPECT_EQ(r.error().message(), "the connection was closed here");
      EXPECT_EQ(r.error().error_code(), codes::ErrorCode::cancelled);
    };
    auto closer = [&]() -> Task<void> {
      s.close(0, "");
      // The close is not awaited, so this co_return is what makes the lambda a coroutine.
      co_return;
    };
    // This completes only when both have, so a read the close did not wake would keep the test
    // from going on.
    co_await (reader() && closer());
  });
}

}  // namespace
}  // namespace qor_net::frame
