// A session over a real QUIC connection on 127.0.0.1, its peer a bare
// stream that writes and reads frames; waits of the session on a manual
// clock.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "qor/async/task.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/net/session/session.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_net::session {
namespace {

using namespace std::chrono_literals;
namespace asio = qor_async::asio;
using qor_cbor::Map;

// Tests a session from the far end of its connection, where `peer` reads and writes raw frames.
// The session and its reader wait on the manual clock while QUIC runs on system time, so a test of
// a timeout both runs the loop and advances the clock. run() drives one coroutine to its end, and
// pump() gives background work a moment. Tests that end the session move it into fail or close,
// then read the last frame and the close code as the peer got them. The tests after the fixture's
// cover finish_and_close, the cutting of error texts and the choice of a removal entry.
struct SessionFixture : ::testing::Test {
  asio::io_context ioc;
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  qor_testkit::LogCapture& log = qor_testkit::LogCapture::get("qor_net::");
  std::optional<qor_quic::Endpoint> a_ep, b_ep;
  std::optional<qor_quic::Connection> b_conn;  // the peer's connection
  std::optional<qor_quic::BiStream> peer;      // the peer's end of the control stream
  std::optional<Session> session;

  template <class T>
  T run(asio::awaitable<T> body, std::chrono::seconds real_limit = 20s) {
    auto h = qor_async::spawn(ioc.get_executor(), std::move(body));
    // The limit is real time, so a wait on the manual clock that nobody advances ends in an
    // exception and not in a hang.
    const auto until = std::chrono::steady_clock::now() + real_limit;
    while (!h.is_finished() && std::chrono::steady_clock::now() < until) ioc.run_for(5ms);
    if (!h.is_finished()) throw std::runtime_error("the task did not end");
    // The task is finished by now, so this does not block the thread that also has to run the
    // loop.
    auto r = h.wait_blocking();
    if (!r) throw std::runtime_error("the task failed");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  void pump() { ioc.run_for(50ms); }

  SessionFixture() {
    log.clear();
    auto bind = [&](std::uint8_t k, std::vector<std::string> alpns) {
      qor_quic::EndpointConfig c;
      // A fixed key for each endpoint, different for the two, so their ids differ and stay the
      // same from run to run.
      c.secret_key.fill(k);
      c.alpns = std::move(alpns);
      c.ipv4 = qor_quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
      // QUIC's own timers stay on system time; advancing the manual clock must not expire the
      // connection.
      c.clock = qor_clock::SystemClock::shared();
      return *qor_quic::Endpoint::bind(ioc.get_executor(), c);
    };
    a_ep.emplace(bind(0x51, {"qor/record/1"}));
    b_ep.emplace(bind(0x52, {}));
    // The lambda is a temporary, and the coroutine reaches its captures through it. That works
    // because run() finishes the coroutine before this statement ends.
    run([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      // Accept and dial have to run together, as each waits for the other.
      auto [in, dial] = co_await (a_ep->accept() &&
                                  b_ep->connect(a_ep->id(), a_ep->local_addrs(), "qor/record/1"));
      auto accepted = co_await in->handshake();
      b_conn.emplace(std::move(*dial));
      auto bi = co_await b_conn->open_bi();
      // The acceptor sees the stream once bytes arrive on it.
      co_await frame::write_frame(bi->send, Map{}.with(0u, 1u));
      auto mine = co_await accepted->connection.accept_bi();
      (void)co_await frame::read_frame(mine->recv, frame::max_frame);
      PeerInfo info;
      info.device = b_ep->id();
      // The session takes the accepting side. The opening frame has already been read off the
      // stream, so its reader starts at the first frame a test sends.
      session.emplace(info, accepted->connection, std::move(mine->send),
                      spawn_reader(ioc.get_executor(), std::move(mine->recv), clock),
                      codes::Alpn::record, codes::PathClass::direct, false, clock);
      peer.emplace(std::move(*bi));
    }());
  }
  ~SessionFixture() override {
    // The session goes first, while its connection and the loop are still there. After a test that
    // moved it into fail or close, the optional still holds the moved-from object, and this
    // destroys it.
    session.reset();
    if (b_conn) b_conn->close(0, "");
    a_ep->close();
    b_ep->close();
    ioc.run_for(20ms);
  }

  void peer_sends(const Map& m) { run(frame::write_frame(peer->send, m)); }
  std::optional<Map> peer_reads() {
    auto r = run(frame::read_frame(peer->recv, frame::max_frame));
    // A frame error and the end of the stream both come out as nullopt.
    return r ? *r : std::nullopt;
  }
  std::uint64_t peer_close_code() {
    auto closed = run(b_conn->closed());
    // Makes sure the code was sent by the session's side and is not from a local close or a
    // transport failure.
    EXPECT_EQ(closed.reason.kind, qor_quic::CloseKind::peer_application);
    return closed.reason.code;
  }
  // Keys in the map's own order; each must be an unsigned integer, since the result of as_uint()
  // is used unchecked.
  static std::vector<std::uint64_t> keys(const Map& m) {
    std::vector<std::uint64_t> out;
    for (const auto& [k, v] : m) out.push_back(*k.as_uint());
    return out;
  }
};

TEST_F(SessionFixture, ClockWarningThenBye) {
  peer_sends(msg::ErrorMsg(ErrorCode::clock_skew, false).to_map());
  msg::Bye bye;
  peer_sends(bye.to_map());
  (void)peer->send.finish();
  // The clock_skew Error was sent first, yet recv gives the Bye: the session handles the warning
  // itself, and it shows only in clock_warned() and the log.
  auto got = run(session->recv());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(msg::message_type(**got), msg::Bye::type);
  EXPECT_TRUE(session->clock_warned());
  const auto warns = log.with_message("the peer says our clocks differ by more than 24 hours");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].fields.at("peer"), b_ep->id().short_text());
  // The peer's end, then always none.
  for (int i = 0; i < 3; ++i) {
    // The end of the stream is a result that holds nothing, not an error, and asking again gives
    // the same.
    auto end = run(session->recv());
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
}

TEST_F(SessionFixture, RecvWithinLeavesALateMessageQueued) {
  auto h = qor_async::spawn(ioc.get_executor(), session->recv_within(1s, "x"));
  // Lets recv_within begin its wait before the clock moves; otherwise the second would be counted
  // from a later start.
  pump();
  clock->advance(999ms);
  pump();
  EXPECT_FALSE(h.is_finished());
  // 999 ms and this 1 ms make up the full second.
  clock->advance(1ms);
  while (!h.is_finished()) ioc.run_for(5ms);
  auto r = h.wait_blocking();
  ASSERT_TRUE(r);
  // The task itself succeeded; the timeout is the error inside its result.
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message(), "no answer in time: x");
  EXPECT_EQ(r->error().error_code(), ErrorCode::timeout);

  peer_sends(msg::Bye{}.to_map());
  // The timeout ended that one wait and nothing more: the session still delivers a message that
  // comes later.
  auto next = run(session->recv());
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(msg::message_type(**next), msg::Bye::type);
}

TEST_F(SessionFixture, ErrorsToldToThePeer) {
  ASSERT_TRUE(run(session->send_error(ErrorCode::unknown_message, 42)));
  auto unknown = peer_reads();
  ASSERT_TRUE(unknown);
  // 42 stands under key 5 and again in the map under key 7. The busy answer below has its number
  // under key 5 alone.
  EXPECT_EQ(*unknown, Map{}.with(0u, 3u).with(1u, 1u).with(2u, false).with(5u, 42u).with(
                          7u, Map{}.with(5u, 42u)));
  ASSERT_TRUE(run(session->send_error(ErrorCode::busy, 7)));
  EXPECT_EQ(*peer_reads(), Map{}.with(0u, 3u).with(1u, 31u).with(2u, false).with(5u, 7u));
}

TEST_F(SessionFixture, FailWithoutText) {
  run(Session::fail(std::move(*session), ErrorCode::not_member, ""));
  auto e = peer_reads();
  ASSERT_TRUE(e);
  // With no text to send, its key is left out of the frame and not sent empty.
  EXPECT_EQ(keys(*e), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(peer_close_code(), 10u);
}

TEST_F(SessionFixture, FailTextIsCut) {
  run(Session::fail(std::move(*session), ErrorCode::malformed, std::string(300, 'a')));
  auto e = msg::ErrorMsg::from_map(*peer_reads());
  ASSERT_TRUE(e);
  // One byte a character, so the limit of 200 characters is reached before that of 256 bytes.
  EXPECT_EQ(e->message, std::string(200, 'a'));
}

TEST_F(SessionFixture, FailTextOfWideCharactersStaysReadable) {
  std::string wide;
  // 200 characters, 800 bytes: the count of characters is within its limit, the count of bytes is
  // not.
  for (int i = 0; i < 200; ++i) wide += "\xF0\x9F\x98\x80";  // U+1F600, four bytes
  run(Session::fail(std::move(*session), ErrorCode::malformed, wide));
  // The frame as it came, for an independent reader too.
  std::vector<std::uint8_t> raw(4);
  ASSERT_TRUE(run(peer->recv.read_exact(raw)));
  // Each byte that is shifted is widened first; a plain byte shifted by 24 would be computed as a
  // signed int and could overflow.
  const std::size_t len = (std::size_t{raw[0]} << 24) | (std::size_t{raw[1]} << 16) |
                          (std::size_t{raw[2]} << 8) | raw[3];
  // Keeps the four prefix bytes and makes room behind them, so `raw` ends up as the complete frame
  // that is written to the file below.
  raw.resize(4 + len);
  ASSERT_TRUE(run(peer->recv.read_exact(std::span(raw).subspan(4))));
  auto map = frame::decode_body(std::span(raw).subspan(4));
  ASSERT_TRUE(map);
  auto e = msg::ErrorMsg::from_map(*map);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->code, ErrorCode::malformed);
  // 256 bytes are 64 whole characters of four bytes, so the cut falls between two of them and the
  // text remains valid UTF-8.
  EXPECT_EQ(e->message->size(), 256u);
  EXPECT_EQ(*e->message, wide.substr(0, 256));

  qor_testkit::TempDir dir;
  const auto file = dir.path() / "error.frame";
  qor_testkit::write_file(file,
                          std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  const auto checked = qor_testkit::run_command(
      "/usr/bin/python3 '" + std::string(qor_testing::source_dir() + "/core/net/session/data") +
      "/error_check.py' '" + file.string() + "'");
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  // The 64 agrees with 256 bytes at four bytes a character.
  EXPECT_EQ(checked.out, "2 64\n");
}

TEST_F(SessionFixture, CloseSendsBye) {
  run(Session::close(std::move(*session), ErrorCode::from_code(0)));
  // The code given to close appears twice: under key 1 of the Bye and as the connection's close
  // code.
  EXPECT_EQ(*peer_reads(), Map{}.with(0u, 4u).with(1u, 0u));
  EXPECT_EQ(peer_close_code(), 0u);
}

TEST_F(SessionFixture, RemovedWithoutAnEntry) {
  testfamily::TestFamily f;
  // This record belongs to a family that the peer's key, 0x52 repeated, is no part of. There is no
  // removal to enclose, so the Error has just its type, code and flag.
  shared::SharedRecord record{f.record_for(testfamily::TestFamily::id(f.home))};
  std::optional<Map> told;
  run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto conn = session->connection();
    auto bi = co_await conn.open_bi();
    auto reading = [&]() -> asio::awaitable<void> {
      auto in = co_await b_conn->accept_bi();
      if (!in) co_return;
      auto m = co_await frame::read_frame(in->recv, frame::max_frame);
      if (m && *m) told = **m;
    };
    // Run together, because accept_bi waits for a stream that nothing is written to until
    // send_removed runs.
    co_await (reading() && send_removed(conn, std::move(bi->send), record, b_ep->id(), clock));
  }());
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, Map{}.with(0u, 3u).with(1u, 12u).with(2u, true));
  EXPECT_EQ(peer_close_code(), 12u);
}

TEST_F(SessionFixture, GuardRefusesStreamsUntilReleased) {
  auto stop = guard_streams(ioc.get_executor(), session->connection());
  // A stream the peer opens while the guard stands: stopped and reset, 5.
  std::optional<std::uint64_t> reset_code;
  run([&]() -> asio::awaitable<void> {
    auto bi = co_await b_conn->open_bi();
    // Bytes must go out for the other side to notice the stream at all; the refusal then shows up
    // in the read that follows.
    co_await frame::write_frame(bi->send, Map{}.with(0u, 16u));
    auto r = co_await frame::read_frame(bi->recv, frame::max_frame);
    if (!r && r.error().kind() == frame::FrameError::Kind::peer_stopped)
      reset_code = r.error().app_code();
  }());
  EXPECT_EQ(reset_code, 5u);

  // Lifted: the next stream is left for the session's protocol.
  run(stop.lift());
  std::optional<Map> got;
  run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto conn = session->connection();
    auto opening = [&]() -> asio::awaitable<void> {
      auto bi = co_await b_conn->open_bi();
      co_await frame::write_frame(bi->send, Map{}.with(0u, 17u));
      (void)bi->send.finish();
    };
    auto taking = [&]() -> asio::awaitable<void> {
      auto in = co_await conn.accept_bi();
      if (!in) co_return;
      auto m = co_await frame::read_frame(in->recv, frame::max_frame);
      if (m && *m) got = **m;
    };
    // The opener's frame is what lets accept_bi return, so the two halves run side by side. With
    // the guard still up, the stream would have been refused instead of reaching this accept.
    co_await (opening() && taking());
  }());
  EXPECT_EQ(got, Map{}.with(0u, 17u));
}

TEST(FinishAndClose, APeerThatNeverAcknowledgesIsClosedAfterTwoSeconds) {
  // Each side on a loop of its own; the peer's loop stops running once the
  // connection is up, so nothing it receives is ever acknowledged.
  asio::io_context mine, theirs;
  // Times the wait in finish_and_close, while the endpoints below keep to system time for QUIC.
  auto clock = qor_clock::ManualClock::shared();
  auto bind = [](asio::io_context& ioc, std::uint8_t k, std::vector<std::string> alpns) {
    qor_quic::EndpointConfig c;
    c.secret_key.fill(k);
    c.alpns = std::move(alpns);
    c.ipv4 = qor_quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    c.clock = qor_clock::SystemClock::shared();
    return *qor_quic::Endpoint::bind(ioc.get_executor(), c);
  };
  auto a = bind(mine, 0x53, {});
  auto b = bind(theirs, 0x54, {"qor/record/1"});
  // Runs the two loops in turn, a millisecond each, since the handshake needs both sides to
  // answer.
  auto both = [&](auto& handle) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!handle.is_finished() && std::chrono::steady_clock::now() < until) {
      mine.run_for(1ms);
      theirs.run_for(1ms);
    }
  };
  // Kept in a named variable because the coroutine uses its captures through the lambda object,
  // which has to outlive it.
  const auto accept = [&]() -> asio::awaitable<std::optional<qor_quic::Connection>> {
    auto in = co_await b.accept();
    auto acc = co_await in->handshake();
    if (!acc) co_return std::nullopt;
    co_return std::move(acc->connection);
  };
  auto accepting = qor_async::spawn(theirs.get_executor(), accept());
  auto dialling =
      qor_async::spawn(mine.get_executor(), a.connect(b.id(), b.local_addrs(), "qor/record/1"));
  both(accepting);
  both(dialling);
  auto conn = *dialling.wait_blocking();
  ASSERT_TRUE(conn);
  auto stream = qor_async::spawn(mine.get_executor(), conn->open_bi());
  both(stream);
  auto bi = *stream.wait_blocking();
  ASSERT_TRUE(bi);
  // Holds the peer's end until the test is over, so that it is not dropped while the other side
  // waits.
  auto peer_conn = accepting.wait_blocking();

  auto closing = qor_async::spawn(mine.get_executor(),
                                  finish_and_close(*conn, std::move(bi->send), 12, clock));
  mine.run_for(100ms);  // the peer's loop is not run: no acknowledgement
  // One millisecond short of the two seconds: neither the call nor the connection may have ended
  // yet.
  clock->advance(1999ms);
  mine.run_for(50ms);
  EXPECT_FALSE(closing.is_finished());
  EXPECT_FALSE(conn->close_reason());
  clock->advance(1ms);
  // Bounded at 100 turns of 5 ms, so a close that never comes fails the assertion below and does
  // not hang the test.
  for (int i = 0; i < 100 && !closing.is_finished(); ++i) mine.run_for(5ms);
  ASSERT_TRUE(closing.is_finished());
  // The close itself runs on the connection's strand, a turn or more later.
  for (int i = 0; i < 100 && !conn->close_reason(); ++i) mine.run_for(5ms);
  ASSERT_TRUE(conn->close_reason());
  EXPECT_EQ(conn->close_reason()->code, 12u);
  // Both loops run once more after the close, so that each endpoint's remaining work is done
  // before its loop is destroyed.
  a.close();
  b.close();
  mine.run_for(10ms);
  theirs.run_for(10ms);
}

// Two limits hold at once, 200 characters and 256 bytes, and a character is never split. 150
// two-byte characters are 300 bytes and are cut to 256, which is 128 of them. 100 three-byte
// characters are also 300 bytes, but 256 is no multiple of 3, so the cut falls back to 255, which
// is 85 of them.
TEST(SessionText, CutAtCharacterBoundaries) {
  EXPECT_EQ(cut_error_text(""), "");
  EXPECT_EQ(cut_error_text(std::string(300, 'a')), std::string(200, 'a'));
  std::string two_byte;
  for (int i = 0; i < 150; ++i) two_byte += "\xC3\xA9";  // é
  EXPECT_EQ(cut_error_text(two_byte), two_byte.substr(0, 256));
  std::string three;
  for (int i = 0; i < 100; ++i) three += "\xE2\x82\xAC";  // €
  EXPECT_EQ(cut_error_text(three), three.substr(0, 255));
}

TEST(RemovalEntry, NewestAppliedRemoval) {
  testfamily::TestFamily f;
  const auto viewer = testfamily::TestFamily::id(f.viewer);
  EXPECT_FALSE(removal_entry(f.whole(), viewer));
  const auto first = f.write(f.home, {testfamily::TestFamily::removal(viewer)});
  // Adding the viewer again between the two removals makes the second one a removal in its own
  // right, and the lookup must return that one, byte for byte.
  f.write(f.home, {f.device_added(f.home, f.viewer, testfamily::kViewer)});
  const auto second = f.write(f.home, {testfamily::TestFamily::removal(viewer, 2)});
  const auto bytes = removal_entry(f.whole(), viewer);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(
      std::equal(bytes->begin(), bytes->end(), second[0].bytes().begin(), second[0].bytes().end()));
  // A device that was never removed has no entry, even though the family's log holds removals of
  // another.
  EXPECT_FALSE(removal_entry(f.whole(), testfamily::TestFamily::id(f.mirror)));
}

}  // namespace
}  // namespace qor_net::session
