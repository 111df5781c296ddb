// The relay protocol's frames as PROTOCOL.md gives them: each type's bytes,
// the header checks made before a body is read, and a reader fed in pieces.

#include "qor/relay/frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor_relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes frame_bytes(std::uint8_t type, const Bytes& body) {
  Bytes out{type, static_cast<std::uint8_t>(body.size() >> 8),
            static_cast<std::uint8_t>(body.size() & 0xff)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

PublicKey key(std::uint8_t first) {
  PublicKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}
Bytes bytes_of(const PublicKey& k) { return Bytes(k.begin(), k.end()); }

std::vector<Frame> every_frame(const std::vector<Bytes>& wire) {
  FrameReader reader;
  std::vector<Frame> out;
  for (const auto& piece : wire) {
    reader.feed(piece);
    for (;;) {
      auto next = reader.next();
      EXPECT_TRUE(next) << next.error().message;
      if (!next || !*next) break;
      out.push_back(std::move(**next));
    }
  }
  EXPECT_EQ(reader.buffered(), 0u);
  return out;
}

// Each type with the bytes written out by hand from the table.
TEST(RelayFrames, EachTypeHasTheBytesOfTheProtocol) {
  Signature sig{};
  for (std::size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<std::uint8_t>(0xa0 ^ i);
  const Bytes packet(1'452, 0x5c);
  const struct {
    Frame frame;
    Bytes wire;
  } cases[] = {
      {Proof{key(1), sig}, frame_bytes(1, bytes_of(key(1)) + Bytes(sig.begin(), sig.end()))},
      {Accepted{}, Bytes{2, 0, 0}},
      {Refused{"not_allowed", ""}, frame_bytes(3, Bytes{11} + text("not_allowed"))},
      {Refused{"bad_proof", "the signature does not verify – sorry"},
       frame_bytes(3,
                   Bytes{9} + text("bad_proof") + text("the signature does not verify – sorry"))},
      {Packet{key(7), Bytes{0xc3}}, frame_bytes(4, bytes_of(key(7)) + Bytes{0xc3})},
      {Packet{key(7), packet}, frame_bytes(4, bytes_of(key(7)) + packet)},
      {PeerNotHere{key(9)}, frame_bytes(5, bytes_of(key(9)))},
      {Ping{{1, 2, 3, 4, 5, 6, 7, 8}}, Bytes{6, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}},
      {Pong{{8, 7, 6, 5, 4, 3, 2, 1}}, Bytes{7, 0, 8, 8, 7, 6, 5, 4, 3, 2, 1}},
  };
  Bytes all;
  std::vector<Frame> want;
  for (const auto& c : cases) {
    const auto encoded = encode(c.frame);
    ASSERT_TRUE(encoded) << encoded.error().message;
    EXPECT_EQ(*encoded, c.wire) << static_cast<int>(type_of(c.frame));
    all = all + c.wire;
    want.push_back(c.frame);
  }
  // All at once, then one byte at a time: the same frames in order.
  EXPECT_EQ(every_frame({all}), want);
  std::vector<Bytes> singles;
  for (auto b : all) singles.push_back(Bytes{b});
  EXPECT_EQ(every_frame(singles), want);
}

// The header alone settles the type and the length: no body is waited for.
TEST(RelayFrames, AnUnknownTypeOrALengthOutOfRangeIsRefusedFromTheHeader) {
  const struct {
    Bytes header;
    const char* message;
  } cases[] = {
      {{0, 0, 0}, "unknown frame type 0"},
      {{8, 0, 8}, "unknown frame type 8"},
      {{255, 0, 0}, "unknown frame type 255"},
      {{1, 0, 95}, "a frame of type 1 cannot be 95 bytes long"},
      {{1, 0, 97}, "a frame of type 1 cannot be 97 bytes long"},
      {{2, 0, 1}, "a frame of type 2 cannot be 1 bytes long"},
      {{3, 0, 1}, "a frame of type 3 cannot be 1 bytes long"},
      {{3, 0x04, 0x22}, "a frame of type 3 cannot be 1058 bytes long"},
      {{4, 0, 32}, "a frame of type 4 cannot be 32 bytes long"},
      {{4, 0x05, 0xcd}, "a frame of type 4 cannot be 1485 bytes long"},
      {{4, 0xff, 0xff}, "a frame of type 4 cannot be 65535 bytes long"},
      {{5, 0, 33}, "a frame of type 5 cannot be 33 bytes long"},
      {{6, 0, 7}, "a frame of type 6 cannot be 7 bytes long"},
      {{7, 0, 9}, "a frame of type 7 cannot be 9 bytes long"},
  };
  for (const auto& c : cases) {
    FrameReader reader;
    reader.feed(c.header);
    auto next = reader.next();
    ASSERT_FALSE(next) << c.message;
    EXPECT_EQ(next.error().message, c.message);
    // Final: bytes that would make a good frame after it change nothing.
    reader.feed(Bytes{2, 0, 0});
    EXPECT_FALSE(reader.next());
  }
  // The largest lengths are taken.
  for (const Bytes& header : {Bytes{3, 0x04, 0x21}, Bytes{4, 0x05, 0xcc}}) {
    const std::span<const std::uint8_t, kHeaderSize> h(header.data(), kHeaderSize);
    EXPECT_TRUE(parse_header(h));
  }
}

TEST(RelayFrames, BodiesThatBreakTheRulesAreRefusedBothWays) {
  const struct {
    Bytes wire;
    const char* message;
  } read_cases[] = {
      {frame_bytes(3, Bytes{0, 'x'}), "a refusal's reason is not 1 to 32 of a-z and _"},
      {frame_bytes(3, Bytes{5, 'a', 'b'}), "a refusal's reason is cut short"},
      {frame_bytes(3, Bytes{3} + text("Bad")), "a refusal's reason is not 1 to 32 of a-z and _"},
      {frame_bytes(3, Bytes{3} + text("a-b")), "a refusal's reason is not 1 to 32 of a-z and _"},
      {frame_bytes(3, Bytes{33} + Bytes(33, 'a')),
       "a refusal's reason is not 1 to 32 of a-z and _"},
      {frame_bytes(3, Bytes{1, 'a', 0xc3, 0x28}), "a refusal's text is not UTF-8"},
      {frame_bytes(3, Bytes{1, 'a', 0xed, 0xa0, 0x80}), "a refusal's text is not UTF-8"},
  };
  for (const auto& c : read_cases) {
    FrameReader reader;
    reader.feed(c.wire);
    auto next = reader.next();
    ASSERT_FALSE(next) << c.message;
    EXPECT_EQ(next.error().message, c.message);
  }
  const struct {
    Frame frame;
    const char* message;
  } write_cases[] = {
      {Packet{key(1), {}}, "a packet frame holds 1 to 1452 bytes of packet"},
      {Packet{key(1), Bytes(1'453, 1)}, "a packet frame holds 1 to 1452 bytes of packet"},
      {Refused{"", "x"}, "a refusal's reason is not 1 to 32 of a-z and _"},
      {Refused{std::string(33, 'a'), ""}, "a refusal's reason is not 1 to 32 of a-z and _"},
      {Refused{"server_full", std::string(1'025, 'x')}, "a refusal's text is over 1024 bytes"},
      {Refused{"server_full", "\xff"}, "a refusal's text is not UTF-8"},
  };
  for (const auto& c : write_cases) {
    auto encoded = encode(c.frame);
    ASSERT_FALSE(encoded) << c.message;
    EXPECT_EQ(encoded.error().message, c.message);
  }
  // The longest refusal there may be is written and read back.
  const Refused longest{std::string(32, 'z'), std::string(1'024, 'y')};
  const auto encoded = encode(longest);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->size(), kHeaderSize + 1 + 32 + 1'024);
  EXPECT_EQ(every_frame({*encoded}), std::vector<Frame>{longest});
}

// A frame cut anywhere waits for its rest; what follows it is kept.
TEST(RelayFrames, AFrameCutAnywhereWaitsForItsRest) {
  const auto a = *encode(Packet{key(3), Bytes(700, 9)});
  const auto b = *encode(Ping{{9, 9, 9, 9, 9, 9, 9, 9}});
  const Bytes both = a + b;
  for (std::size_t cut = 0; cut <= both.size(); cut += 37) {
    const Bytes first(both.begin(), both.begin() + static_cast<std::ptrdiff_t>(cut));
    const Bytes rest(both.begin() + static_cast<std::ptrdiff_t>(cut), both.end());
    EXPECT_EQ(every_frame({first, rest}),
              (std::vector<Frame>{Packet{key(3), Bytes(700, 9)}, Ping{{9, 9, 9, 9, 9, 9, 9, 9}}}))
        << "cut at " << cut;
  }
}

// A forwarder's reading: the raw frames are the bytes they came in, checked
// as `next` checks them, and a packet written with append_packet is the
// encoding of that packet.
TEST(RelayFrames, RawFramesAreTheirBytesAndAPacketIsWrittenAsEncoded) {
  const auto a = *encode(Packet{key(3), Bytes(1'452, 9)});
  const auto b = *encode(Ping{{9, 9, 9, 9, 9, 9, 9, 9}});
  const auto c = *encode(Packet{key(5), Bytes{1}});
  const Bytes all = a + b + c;
  for (std::size_t cut = 0; cut <= all.size(); cut += 41) {
    FrameReader reader;
    std::vector<Bytes> seen;
    auto drain = [&] {
      for (;;) {
        auto next = reader.next_raw();
        ASSERT_TRUE(next) << next.error().message;
        if (!*next) return;
        seen.emplace_back((*next)->bytes.begin(), (*next)->bytes.end());
        EXPECT_EQ(static_cast<std::uint8_t>((*next)->header.type), seen.back()[0]);
      }
    };
    reader.feed(std::span(all).first(cut));
    drain();
    reader.feed(std::span(all).subspan(cut));
    drain();
    EXPECT_EQ(seen, (std::vector<Bytes>{a, b, c})) << "cut at " << cut;
    EXPECT_EQ(reader.buffered(), 0u);
  }

  Bytes written{0xee};
  ASSERT_TRUE(append_packet(written, key(3), Bytes(1'452, 9)));
  EXPECT_EQ(written, Bytes{0xee} + a);
  EXPECT_FALSE(append_packet(written, key(3), Bytes{}));
  EXPECT_FALSE(append_packet(written, key(3), Bytes(1'453, 0)));
  EXPECT_EQ(written, Bytes{0xee} + a);

  // A ping of the wrong length is refused from its header, and a refusal
  // whose reason breaks the rules from its body, as by `next`.
  FrameReader bad;
  bad.feed(frame_bytes(6, Bytes(7, 0)));
  EXPECT_FALSE(bad.next_raw());
  EXPECT_FALSE(bad.next_raw());
  FrameReader bad_body;
  bad_body.feed(frame_bytes(3, Bytes{1, 'A'}));
  EXPECT_FALSE(bad_body.next_raw());
}

}  // namespace
}  // namespace qor_relay
