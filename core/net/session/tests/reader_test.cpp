// The control stream's reader on streams in memory, its waits on a manual
// clock: frame limits, a stream cut inside a frame, a queue that stays full.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "qor/async/test_loop.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/net/frame/memory_stream.hpp"
#include "qor/net/session/reader.hpp"
#include "qor/testkit/log_capture.hpp"

namespace qor_net::session {
namespace {

using namespace std::chrono_literals;

// A frame whose body is {0: some bytes}, `body` bytes long in all (at most
// 23 bytes or at least 65,543).
std::vector<std::uint8_t> frame_of_body(std::size_t body) {
  // The length goes first, big-endian in four bytes, then 0xa1, a CBOR map of one pair, and its
  // key 0. A body of 10 gives 00 00 00 0a a1 00 47 and seven filler bytes.
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(body >> 24),
                                static_cast<std::uint8_t>(body >> 16),
                                static_cast<std::uint8_t>(body >> 8),
                                static_cast<std::uint8_t>(body),
                                0xa1,
                                0x00};
  if (body < 26) {
    // The map head, the key and this string head take 3 bytes; the rest is content, its length
    // held in the head itself. `body` must be at least 3, or the subtraction wraps.
    out.push_back(static_cast<std::uint8_t>(0x40 + body - 3));
  } else {
    // Here the string head is 0x5a with a 32-bit length, so 7 bytes go before the content: a body
    // of 1,048,576 holds 1,048,569 bytes of it.
    const std::size_t n = body - 7;
    out.insert(out.end(),
               {0x5a, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  // The 4 bytes of the length prefix are not counted in `body`.
  out.resize(4 + body, 0x42);
  return out;
}

struct ReaderFixture : ::testing::Test {
  qor_async::TestLoop loop;
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  qor_testkit::LogCapture& log = qor_testkit::LogCapture::get("qor_net::");
  std::vector<std::uint8_t> bytes;

  ReaderFixture() { log.clear(); }

  // Reads whatever `bytes` holds at the call, so a test fills it first.
  FrameRx start() {
    return spawn_reader_with(loop.ex(), frame::MemoryReader(bytes), kReaderRoom, kRoomWait, clock);
  }
  // Every item queued now, in order: "map" or the error's text.
  std::vector<std::string> take_all(FrameRx& rx) {
    // The reader runs only when the loop does; without this drain the queue could still be empty.
    loop.drain();
    std::vector<std::string> out;
    while (auto item = rx.try_take()) {
      out.push_back(item->result ? "map" : item->result.error().message());
    }
    return out;
  }
  std::size_t stayed_full_lines() const {
    return log
        .with_message(
            "a control stream's queue stayed full: this side took no message; the stream is given "
            "up")
        .size();
  }
};

TEST_F(ReaderFixture, LimitsAndCutFrames) {
  struct Case {
    std::vector<std::uint8_t> input;
    std::vector<std::string> items;
  };
  // The largest frame allowed, with a small one behind it to show that reading goes on after it.
  // One byte more, in `over`, gives the error alone.
  auto two_frames = frame_of_body(1'048'576);
  const auto small = frame_of_body(10);
  two_frames.insert(two_frames.end(), small.begin(), small.end());
  auto over = frame_of_body(1'048'577);
  std::vector<std::uint8_t> cut_prefix = small;
  // Two of the next frame's four length bytes: the whole frame ahead of them still comes out as a
  // map.
  cut_prefix.insert(cut_prefix.end(), {0x00, 0x00});
  std::vector<std::uint8_t> cut_body = small;
  // One byte short of a whole frame, so no map is delivered, just the error.
  cut_body.resize(small.size() - 1);
  // The last input is empty: a stream that ends between frames queues nothing, not even an error.
  // In the row before it, the body 0x01 is valid CBOR, the integer 1, but no map.
  const Case cases[] = {
      {two_frames, {"map", "map"}},
      {over, {"a frame of 1048577 bytes, over the limit"}},
      {cut_prefix, {"map", "the stream ended inside a frame"}},
      {cut_body, {"the stream ended inside a frame"}},
      {{0, 0, 0, 0}, {"a frame of length 0"}},
      {{0, 0, 0, 1, 0x01}, {"a message that is not a CBOR map"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    bytes = c.input;
    auto rx = start();
    EXPECT_EQ(take_all(rx), c.items);
  }
}

TEST_F(ReaderFixture, AQueueThatStaysFullIsGivenUp) {
  // 32 frames of 1 MiB: 31 fit in the room, the 32nd waits for it.
  const auto one = frame_of_body(1'048'576);
  for (int i = 0; i < 33; ++i) bytes.insert(bytes.end(), one.begin(), one.end());
  auto rx = start();
  // Lets the reader fill the queue and begin its wait before the clock moves. Nothing is taken
  // until the end, as that would make room.
  loop.drain();
  clock->advance(59s);
  loop.drain();
  EXPECT_EQ(stayed_full_lines(), 0u);
  clock->advance(1s);
  loop.drain();
  const auto items = take_all(rx);
  // 33 frames went in, and 31 items come out ahead of the error. What was queued before the reader
  // gave up can still be taken.
  ASSERT_EQ(items.size(), 32u);
  EXPECT_EQ(items.back(), "stream: the queue of the control stream stayed full");
  const auto lines = log.with_message(
      "a control stream's queue stayed full: this side took no message; the stream is given up");
  ASSERT_EQ(lines.size(), 1u);
  // The 59 s and the 1 s stepped above.
  EXPECT_EQ(lines[0].fields.at("waited_s"), "60");
  EXPECT_EQ(lines[0].level, qor_applog::Level::Warn);
}

TEST_F(ReaderFixture, ADropEndsTheWaitWithoutAWarning) {
  const auto one = frame_of_body(1'048'576);
  for (int i = 0; i < 33; ++i) bytes.insert(bytes.end(), one.begin(), one.end());
  {
    // The receiver goes away at the end of this block, while the reader is waiting for room.
    auto rx = start();
    loop.drain();
  }
  loop.drain();
  // Twice the 60 s after which the test above got its warning, so a wait that had outlived the
  // receiver would show.
  clock->advance(120s);
  loop.drain();
  EXPECT_EQ(stayed_full_lines(), 0u);
}

}  // namespace
}  // namespace qor_net::session
