// Writing and reading frames through in-memory streams: the exact limit, the
// prefixes a peer may send, clean and unclean ends, bodies that are not one
// deterministic map, and failures of the stream part way through.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/net/frame/memory_stream.hpp"

namespace qor_net::frame {
namespace {

using qor_cbor::Bytes;
using qor_cbor::Map;
using Kind = FrameError::Kind;

// A map {0: 1, 1: h'..'} whose encoding is exactly `size` bytes (>= 65546).
Map map_of_size(std::size_t size) {
  // a2, 00 01, 01 5a xx xx xx xx, then the byte string's content.
  return Map{}.with(0, 1).with(1, Bytes(size - 9, 0xab));
}

// Joins prefix and body as given and computes no length, so a test can announce more or less than
// it sends.
Bytes frame_bytes(std::initializer_list<std::uint8_t> prefix, const Bytes& body = {}) {
  Bytes out(prefix);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The reader keeps its position between calls, so calling this again on the same reader gives the
// next frame.
std::expected<std::optional<Map>, FrameError> read_one(MemoryReader& r) {
  return run_here(read_frame(r, max_frame));
}

TEST(Frame, ABodyOfExactlyTheLimitIsWrittenAndReadBack) {
  const Map map = map_of_size(max_frame);
  // Confirms the size arithmetic of map_of_size, on which the limit tests rest.
  ASSERT_EQ(qor_cbor::Value(map).encode().size(), max_frame);

  MemoryWriter w(1000);  // the stream takes it in pieces; still one write-all
  ASSERT_TRUE(run_here(write_frame(w, map)));
  ASSERT_EQ(w.bytes().size(), max_frame + 4);
  // 1048576 is 0x00100000, most significant byte first.
  EXPECT_EQ(Bytes(w.bytes().begin(), w.bytes().begin() + 4), (Bytes{0x00, 0x10, 0x00, 0x00}));
  EXPECT_EQ(w.calls(), 1u);

  // The prefix arrives in one read of 4 bytes, the body in 150: 149 of 7000 bytes and a last one
  // of 5576. The fill loop has to join them.
  MemoryReader r(w.bytes(), 7000);
  auto sized = run_here(read_frame_sized(r, max_frame));
  ASSERT_TRUE(sized && *sized);
  EXPECT_EQ((*sized)->map, map);
  EXPECT_EQ((*sized)->size, max_frame + 4);
}

TEST(Frame, ABodyOneByteOverTheLimitIsRefusedAndNothingIsWritten) {
  const Map map = map_of_size(max_frame + 1);
  auto encoded = encode_frame(map);
  ASSERT_FALSE(encoded);
  // The reported length is that of the body alone, without the 4 prefix bytes.
  EXPECT_EQ(encoded.error(), FrameError::too_long(max_frame + 1));

  MemoryWriter w;
  auto r = run_here(write_frame(w, map));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::too_long);
  EXPECT_EQ(r.error().length(), 1048577u);
  // No call at all, not merely no bytes: encoding fails before the stream is touched.
  EXPECT_EQ(w.calls(), 0u);
  EXPECT_TRUE(w.bytes().empty());
}

TEST(Frame, AnAnnouncedLengthOverTheLimitIsRefusedBeforeTheBody) {
  struct Case {
    Bytes prefix;
    std::uint64_t length;
  };
  // The first length over the limit, and the largest a prefix can express, which would turn
  // negative if it were handled as a signed 32-bit number.
  for (const Case& c :
       {Case{{0x00, 0x10, 0x00, 0x01}, 1048577}, Case{{0xff, 0xff, 0xff, 0xff}, 4294967295}}) {
    Bytes wire = c.prefix;
    wire.resize(wire.size() + 64, 0xa0);  // whatever follows is never looked at
    MemoryReader r(wire);
    auto got = read_one(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), FrameError::too_long(c.length));
    EXPECT_EQ(got.error().message(),
              "a frame of " + std::to_string(c.length) + " bytes, over the limit");
    EXPECT_EQ(got.error().error_code(), codes::ErrorCode::limit_exceeded);
    // Only the prefix was consumed, so the refusal did not wait for any of the body.
    EXPECT_EQ(r.consumed(), 4u);
  }
  // A caller's larger maximum does not raise the limit.
  Bytes wire{0x00, 0x10, 0x00, 0x01};
  MemoryReader r(wire);
  // body_length cuts this 1 GiB down to max_frame. If it did not, the length would pass and the
  // absent body would give truncated instead of too_long.
  auto got = run_here(read_frame(r, std::size_t{1} << 30));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::too_long);
}

TEST(Frame, ALengthOfZeroIsRefused) {
  // The a0 behind the prefix is an empty map and would decode if it were read. Even that map needs
  // a length of 1, so 0 never announces a valid body.
  Bytes wire{0, 0, 0, 0, 0xa0};
  MemoryReader r(wire);
  auto got = read_one(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::empty);
  EXPECT_EQ(got.error().message(), "a frame of length 0");
  EXPECT_EQ(r.consumed(), 4u);
}

TEST(Frame, FramesFollowEachOtherAndACleanEndIsNoFrame) {
  const Map a = Map{}.with(0, 1).with(3, "kitchen");
  const Map b = Map{};
  // The body of the first map has 12 bytes. Pieces of 1 split everything, pieces of 3 split the
  // prefix into 3 and 1, pieces of 5 leave the prefix whole but cut the body into 5, 5 and 2, and
  // the last size splits nothing.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{1} << 20}) {
    MemoryWriter w(piece);
    ASSERT_TRUE(run_here(write_frame(w, a)));
    ASSERT_TRUE(run_here(write_frame(w, b)));
    EXPECT_EQ(w.calls(), 2u);
    MemoryReader r(w.bytes(), piece);
    auto first = read_one(r);
    ASSERT_TRUE(first && *first) << piece;
    EXPECT_EQ(**first, a);
    auto second = read_one(r);
    ASSERT_TRUE(second && *second) << piece;
    EXPECT_EQ(**second, b);
    // The position is exactly at the end, so no prefix byte is read and the result is an empty
    // optional, not an error.
    auto end = read_one(r);
    ASSERT_TRUE(end) << piece;
    EXPECT_FALSE(*end) << piece;
  }
  // A stream that never carried a byte ends just as cleanly.
  MemoryReader nothing({});
  auto end = read_one(nothing);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(Frame, BadBodiesAndCutStreams) {
  struct Case {
    const char* what;
    Bytes wire;
    FrameError expected;
  };
  using qor_cbor::CborError;
  using qor_cbor::Reason;
  // The truncated rows stop inside the prefix or short of the announced length. The others arrive
  // complete and are refused by decode_body. "A cut map" belongs to the second group: its 2
  // announced bytes are all there, but a2 promises two pairs and only one key follows, so the
  // error is the decoder's and not a truncated frame.
  const Case cases[] = {
      {"one prefix byte", {0x00}, FrameError::truncated()},
      {"two prefix bytes", {0x00, 0x00}, FrameError::truncated()},
      {"three prefix bytes", {0x00, 0x00, 0x00}, FrameError::truncated()},
      {"a cut body", frame_bytes({0, 0, 0, 3}, {0xa1, 0x00}), FrameError::truncated()},
      {"a prefix alone", {0, 0, 0, 1}, FrameError::truncated()},
      {"an array", frame_bytes({0, 0, 0, 2}, {0x81, 0x01}), FrameError::not_map()},
      {"a number", frame_bytes({0, 0, 0, 1}, {0x05}), FrameError::not_map()},
      {"a byte after the map", frame_bytes({0, 0, 0, 4}, {0xa1, 0x00, 0x01, 0x00}),
       FrameError::cbor(CborError{3, Reason::trailing_bytes})},
      {"keys out of order", frame_bytes({0, 0, 0, 5}, {0xa2, 0x01, 0x00, 0x00, 0x00}),
       FrameError::cbor(CborError{3, Reason::keys_out_of_order})},
      {"a cut map", frame_bytes({0, 0, 0, 2}, {0xa2, 0x00}),
       FrameError::cbor(CborError{0, Reason::truncated})},
      {"a float", frame_bytes({0, 0, 0, 5}, {0xa1, 0x00, 0xf9, 0x3c, 0x00}),
       FrameError::cbor(CborError{2, Reason::floating_point})},
  };
  for (const Case& c : cases) {
    // Pieces of 1 byte take every row through partial reads; the outcome must not depend on how
    // the bytes arrive.
    for (std::size_t piece : {std::size_t{1}, std::size_t{64}}) {
      MemoryReader r(c.wire, piece);
      auto got = read_one(r);
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().kind(), c.expected.kind()) << c.what;
      // For a CBOR refusal the reason is compared, for the other kinds the text.
      if (c.expected.cbor_error()) {
        ASSERT_TRUE(got.error().cbor_error().has_value()) << c.what;
        EXPECT_EQ(got.error().cbor_error()->reason, c.expected.cbor_error()->reason) << c.what;
      } else {
        EXPECT_EQ(got.error().message(), c.expected.message()) << c.what;
      }
      // A cut stream and a wrong body tell the peer the same thing.
      EXPECT_EQ(got.error().error_code(), codes::ErrorCode::malformed) << c.what;
    }
  }
  // The texts a peer is told.
  EXPECT_EQ(FrameError::truncated().message(), "the stream ended inside a frame");
  EXPECT_EQ(FrameError::not_map().message(), "a message that is not a CBOR map");
}

TEST(Frame, TheCborErrorIsCarriedUnchanged) {
  // The map {0: 1} ends after 3 bytes, so the fourth announced byte is left over.
  Bytes wire = frame_bytes({0, 0, 0, 4}, {0xa1, 0x00, 0x01, 0x00});
  MemoryReader r(wire);
  auto got = read_one(r);
  ASSERT_FALSE(got);
  ASSERT_TRUE(got.error().cbor_error().has_value());
  EXPECT_EQ(got.error().cbor_error()->reason, qor_cbor::Reason::trailing_bytes);
  // The frame error adds nothing of its own to the decoder's text.
  EXPECT_EQ(got.error().message(), got.error().cbor_error()->message());
  EXPECT_TRUE(got.error().message().ends_with("bytes follow the value"));

  // The pairs are 1: 0 and then 0: 0, and key 0 has to come before key 1.
  Bytes out_of_order = frame_bytes({0, 0, 0, 5}, {0xa2, 0x01, 0x00, 0x00, 0x00});
  MemoryReader r2(out_of_order);
  auto got2 = read_one(r2);
  ASSERT_FALSE(got2);
  EXPECT_TRUE(got2.error().message().ends_with("map keys out of deterministic order"));
}

TEST(Frame, DeepNestingIsRefusedWithoutRecursingFurther) {
  // {0: [[[[...]]]]} nested far beyond what the decoder reads.
  Bytes body{0xa1, 0x00};
  // 0x81 opens an array of one item, so each of these bytes adds a level.
  body.insert(body.end(), 100000, 0x81);
  body.push_back(0x00);
  // The body has 100003 bytes, 0x0186a3, which is well under the frame limit: the refusal has to
  // come from the depth, not the length. It also fits in three bytes, so the first prefix byte is
  // 0.
  Bytes wire = frame_bytes(
      {0, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
       static_cast<std::uint8_t>(body.size())},
      body);
  MemoryReader r(wire);
  auto got = read_one(r);
  ASSERT_FALSE(got);
  ASSERT_TRUE(got.error().cbor_error().has_value());
  EXPECT_EQ(got.error().cbor_error()->reason, qor_cbor::Reason::too_deep);
}

// A body of 1 MiB made of the smallest items a peer can send: refused with
// the frame's error before it becomes a million values in memory.
TEST(Frame, AMebibyteOfTinyItemsIsRefused) {
  struct Case {
    const char* what;
    std::uint8_t item;
  } cases[] = {{"one-byte numbers", 0x00}, {"empty arrays", 0x80}, {"empty maps", 0xa0}};
  for (const auto& c : cases) {
    // {0: [item × n]} filling the whole frame.
    const std::size_t n = max_frame - 7;
    // The map head, the key 0 and an array head with a 32-bit count take 7 bytes; n items of one
    // byte each fill the rest.
    Bytes body{0xa1,
               0x00,
               0x9a,
               static_cast<std::uint8_t>(n >> 24),
               static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8),
               static_cast<std::uint8_t>(n)};
    body.insert(body.end(), n, c.item);
    ASSERT_EQ(body.size(), max_frame);
    Bytes wire = frame_bytes({0x00, 0x10, 0x00, 0x00}, body);
    MemoryReader r(wire);
    auto got = read_one(r);
    ASSERT_FALSE(got) << c.what;
    ASSERT_TRUE(got.error().cbor_error().has_value()) << c.what;
    // 1048569 elements against a cap of 262144. The length is allowed, so only the item count can
    // stop this body.
    EXPECT_EQ(got.error().cbor_error()->reason, qor_cbor::Reason::too_many_items) << c.what;
    EXPECT_EQ(got.error().code(), "cbor") << c.what;
  }
  // The cap itself still passes.
  Bytes body{0xa1, 0x00, 0x9a, 0x00, 0x03, 0xff, 0xfd};
  // The map, its key and the array count as three items, which leaves 262141 elements, 0x0003fffd
  // in the head above.
  body.insert(body.end(), max_frame_items - 3, 0x00);
  EXPECT_TRUE(decode_body(body).has_value());
  // One element more makes 262145 items. The count in the head is raised with it, because
  // otherwise the added byte would be refused as trailing and the cap would not be tested.
  body.push_back(0x00);
  body[6] = 0xfe;
  EXPECT_FALSE(decode_body(body).has_value());
}

TEST(Frame, StreamFailuresPartWayThroughAFrame) {
  using qor_quic::CloseKind;
  using qor_quic::CloseReason;
  using qor_quic::Error;
  // Nine bytes: the prefix and the body a2 00 04 01 00.
  const Bytes whole = *encode_frame(Map{}.with(0, 4).with(1, 0));
  struct Case {
    const char* what;
    std::size_t keep;  // bytes of the frame that arrive before the failure
    Error failure;
    FrameError expected;
  };
  // Keeping 2 or 3 bytes fails inside the prefix, 5 or 6 after one or two body bytes, and 0 before
  // anything arrived, which must still be an error and not a clean end.
  const Case cases[] = {
      {"reset inside the prefix", 2, Error::stream_reset(5), FrameError::peer_stopped(5)},
      {"reset inside the body", 6, Error::stream_reset(5), FrameError::peer_stopped(5)},
      {"peer close inside the body", 5,
       Error::connection_lost(CloseReason{CloseKind::peer_application, 12, "bye"}),
       FrameError::peer_closed(12)},
      {"closed here before a frame", 0,
       Error::connection_lost(CloseReason{CloseKind::closed_here, 0, ""}),
       FrameError::closed_here()},
      {"idle time-out", 3, Error::connection_lost(CloseReason{CloseKind::idle_timeout, 0, ""}),
       FrameError::stream("the connection timed out")},
  };
  for (const Case& c : cases) {
    // The reader only views the shortened frame, so whole has to outlive it.
    MemoryReader r{std::span<const std::uint8_t>(whole).first(c.keep)};
    r.fail_at_end(c.failure);
    auto got = read_one(r);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.expected) << c.what << ": " << got.error();
  }
  // After a whole frame, a failure is reported rather than a clean end.
  MemoryReader r(whole);
  r.fail_at_end(Error::stream_reset(3));
  // The frame itself still reads well, because the reader fails only when asked for more bytes
  // than it has.
  ASSERT_TRUE(read_one(r).value().has_value());
  auto next = read_one(r);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), FrameError::peer_stopped(3));
}

TEST(Frame, AWriteFailureIsTranslated) {
  // With pieces of 2 and room for 3, the writer takes 2 bytes, then 1, then fails.
  MemoryWriter w(2);
  w.fail_after(3, qor_quic::Error::stream_stopped(37));
  auto r = run_here(write_frame(w, Map{}.with(0, 4).with(1, 0)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FrameError::peer_stopped(37));
  EXPECT_EQ(r.error().message(), "the peer stopped the stream: other (37)");
  // What was accepted before the failure stays accepted, so a failed write_frame can leave part of
  // a frame on the stream.
  EXPECT_EQ(w.bytes().size(), 3u);
}

TEST(Frame, EncodingLeavesTheMapAsItWasAndMatchesTheValueEncoding) {
  const Map map = Map{}.with(0, 3).with(1, 9).with(2, true).with(7, Map{}.with(5, 22));
  const Map before = map;
  auto bytes = encode_frame(map);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(map, before);
  // encode_frame writes the pairs itself instead of calling Value::encode, so this comparison
  // keeps the two byte for byte the same.
  Bytes body = qor_cbor::Value(map).encode();
  EXPECT_EQ(Bytes(bytes->begin() + 4, bytes->end()), body);
  // The body is 11 bytes, so the length fits in the last prefix byte and the others are 0.
  EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 4),
            (Bytes{0, 0, 0, static_cast<std::uint8_t>(body.size())}));
  EXPECT_EQ(decode_body(body), map);
}

}  // namespace
}  // namespace qor_net::frame
