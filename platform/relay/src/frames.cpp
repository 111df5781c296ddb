/*
 * Translates between relay frames and bytes, and cuts an incoming stream into frames. Reading goes
 * through the header check, which bounds the body's length by type, then the body parse, then the
 * content rules; `encode` applies those same content rules before it writes. The reader keeps one
 * buffer and an offset to the first byte not yet taken: `feed` compacts and appends, `next_raw`
 * moves the offset, and `next` builds on `next_raw`.
 */
#include "qor/relay/frames.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "qor/text/utf8.hpp"

namespace qor_relay {

namespace {

// Bounds of a body's length, both inclusive and without the 3 header bytes.
struct Range {
  std::size_t min;
  std::size_t max;
};

std::optional<Range> range_of(std::uint8_t type) {
  // The cast is sound for any byte, since the enum's underlying type is fixed; a value with no
  // case falls through to nullopt.
  switch (static_cast<FrameType>(type)) {
    case FrameType::proof: return Range{96, 96};
    case FrameType::accepted: return Range{0, 0};
    // At least a length byte and one character of reason; at most 1 + 32 + 1024 = 1057 bytes.
    case FrameType::refused: return Range{2, 1 + kMaxReason + kMaxText};
    // The peer's key and 1 to 1452 bytes of packet, so 33 to 1484.
    case FrameType::packet: return Range{32 + 1, 32 + kMaxPacket};
    case FrameType::peer_not_here: return Range{32, 32};
    case FrameType::ping:
    case FrameType::pong: return Range{8, 8};
  }
  return std::nullopt;
}

std::unexpected<FrameError> error(std::string message) {
  return std::unexpected(FrameError{std::move(message)});
}

bool good_reason(std::string_view reason) {
  return !reason.empty() && reason.size() <= kMaxReason &&
         std::ranges::all_of(reason, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

template <std::size_t N>
std::array<std::uint8_t, N> take(std::span<const std::uint8_t> bytes) {
  // `bytes` must hold at least N bytes, as nothing here checks it; `parse_body` relies on the
  // header's range for that.
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

// The body's own rules, which the length alone does not settle.
std::expected<void, FrameError> check(const Frame& frame) {
  if (const auto* r = std::get_if<Refused>(&frame)) {
    if (!good_reason(r->reason)) return error("a refusal's reason is not 1 to 32 of a-z and _");
    if (r->text.size() > kMaxText) return error("a refusal's text is over 1024 bytes");
    if (!qor_text::is_valid_utf8(r->text)) return error("a refusal's text is not UTF-8");
  }
  // On reading, the header's range has settled this already; the test matters for `encode`, which
  // may be given a Packet of any size.
  if (const auto* p = std::get_if<Packet>(&frame)) {
    if (p->bytes.empty() || p->bytes.size() > kMaxPacket)
      return error("a packet frame holds 1 to 1452 bytes of packet");
  }
  return {};
}

}  // namespace

FrameType type_of(const Frame& frame) {
  // Goes by the type held, not by the variant's index, which counts from 0 while the frame types
  // count from 1.
  return std::visit(
      [](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, Proof>) return FrameType::proof;
        if constexpr (std::is_same_v<T, Accepted>) return FrameType::accepted;
        if constexpr (std::is_same_v<T, Refused>) return FrameType::refused;
        if constexpr (std::is_same_v<T, Packet>) return FrameType::packet;
        if constexpr (std::is_same_v<T, PeerNotHere>) return FrameType::peer_not_here;
        if constexpr (std::is_same_v<T, Ping>) return FrameType::ping;
        if constexpr (std::is_same_v<T, Pong>) return FrameType::pong;
      },
      frame);
}

std::expected<Header, FrameError> parse_header(std::span<const std::uint8_t, kHeaderSize> bytes) {
  const auto range = range_of(bytes[0]);
  if (!range) return error(fmt::format("unknown frame type {}", bytes[0]));
  // High byte first: 0x05 0xCC gives 0x05CC = 1484, the longest packet body.
  const auto length = static_cast<std::uint16_t>((bytes[1] << 8) | bytes[2]);
  if (length < range->min || length > range->max) {
    return error(fmt::format("a frame of type {} cannot be {} bytes long", bytes[0], length));
  }
  return Header{static_cast<FrameType>(bytes[0]), length};
}

std::expected<Frame, FrameError> parse_body(const Header& header,
                                            std::span<const std::uint8_t> body) {
  // With the length in its type's range, this equality keeps the fixed offsets below inside the
  // body. So `header` must come from `parse_header`; one filled in by hand has not had its range
  // checked.
  if (body.size() != header.length) return error("the body is not the header's length");
  Frame frame;
  switch (header.type) {
    case FrameType::proof: frame = Proof{take<32>(body), take<64>(body.subspan(32))}; break;
    case FrameType::accepted: frame = Accepted{}; break;
    case FrameType::refused: {
      // The first byte is the reason's length, and the text is whatever follows the reason. In a
      // body of 12 bytes, n = 11 fits "not_allowed" and leaves an empty text, while n = 12 is
      // refused. The range's minimum of 2 means `body[0]` exists.
      const std::size_t n = body[0];
      if (1 + n > body.size()) return error("a refusal's reason is cut short");
      const auto* chars = reinterpret_cast<const char*>(body.data());
      frame = Refused{std::string(chars + 1, n), std::string(chars + 1 + n, body.size() - 1 - n)};
      break;
    }
    case FrameType::packet:
      frame = Packet{take<32>(body), std::vector<std::uint8_t>(body.begin() + 32, body.end())};
      break;
    case FrameType::peer_not_here: frame = PeerNotHere{take<32>(body)}; break;
    case FrameType::ping: frame = Ping{take<8>(body)}; break;
    case FrameType::pong: frame = Pong{take<8>(body)}; break;
  }
  // Lengths fit by now; this catches content, such as a reason with a capital letter.
  if (auto ok = check(frame); !ok) return std::unexpected(ok.error());
  return frame;
}

std::expected<std::vector<std::uint8_t>, FrameError> encode(const Frame& frame) {
  // Checking first also bounds the sizes written below: a reason fits its one length byte, and a
  // body, at most 1484 bytes, fits the header's two.
  if (auto ok = check(frame); !ok) return std::unexpected(ok.error());
  std::vector<std::uint8_t> out;
  // A packet is most of what goes through: its frame in one allocation.
  if (const auto* packet = std::get_if<Packet>(&frame))
    out.reserve(kHeaderSize + packet->peer.size() + packet->bytes.size());
  // Holds the header's place until the body is written and its length known.
  out.resize(kHeaderSize);
  auto put = [&out](std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
  };
  auto put_text = [&out](std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
  };
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, Proof>) {
          put(f.key);
          put(f.signature);
        } else if constexpr (std::is_same_v<T, Refused>) {
          out.push_back(static_cast<std::uint8_t>(f.reason.size()));
          put_text(f.reason);
          // The text carries no length of its own: it runs to the body's end, as `parse_body`
          // reads it.
          put_text(f.text);
        } else if constexpr (std::is_same_v<T, Packet>) {
          put(f.peer);
          put(f.bytes);
        } else if constexpr (std::is_same_v<T, PeerNotHere>) {
          put(f.peer);
        } else if constexpr (std::is_same_v<T, Ping> || std::is_same_v<T, Pong>) {
          put(f.token);
        }
      },
      frame);
  // A packet of 1200 bytes makes a body of 1232, written as 0x04 0xD0.
  const std::size_t length = out.size() - kHeaderSize;
  out[0] = static_cast<std::uint8_t>(type_of(frame));
  out[1] = static_cast<std::uint8_t>(length >> 8);
  out[2] = static_cast<std::uint8_t>(length & 0xff);
  return out;
}

bool append_packet(std::vector<std::uint8_t>& out, const PublicKey& peer,
                   std::span<const std::uint8_t> packet) {
  // Tested before the first byte is written, so a refusal leaves `out` untouched. `packet` must
  // not point into `out`, whose storage may move as it grows.
  if (packet.empty() || packet.size() > kMaxPacket) return false;
  const std::size_t length = peer.size() + packet.size();
  out.push_back(static_cast<std::uint8_t>(FrameType::packet));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length & 0xff));
  out.insert(out.end(), peer.begin(), peer.end());
  out.insert(out.end(), packet.begin(), packet.end());
  return true;
}

void FrameReader::feed(std::span<const std::uint8_t> bytes) {
  // After an error nothing more can be taken, so further bytes are dropped rather than piled up.
  if (failed_) return;
  // What was taken goes before the buffer grows, so it never holds more
  // than a frame's worth beyond the caller's last piece.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 0) {
    // Moves the untaken tail to the front, which is why spans from `next_raw` end with this call.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<RawFrame>, FrameError> FrameReader::next_raw() {
  // The stored error is given again on each call; nothing resets it.
  if (failed_) return std::unexpected(*failed_);
  const std::span<const std::uint8_t> rest(buffer_.data() + start_, buffer_.size() - start_);
  // Too few bytes is not an error: the offset stays, and the next call starts again at the same
  // header.
  if (rest.size() < kHeaderSize) return std::nullopt;
  auto header = parse_header(rest.first<kHeaderSize>());
  // A bad type or length is refused as soon as 3 bytes are in, without waiting for the body.
  if (!header) {
    failed_ = header.error();
    return std::unexpected(*failed_);
  }
  const std::size_t size = kHeaderSize + header->length;
  if (rest.size() < size) return std::nullopt;
  // A packet frame's only body rule is its length, which the header
  // settled; the other types are few and small, and parsed to be checked.
  if (header->type != FrameType::packet) {
    if (auto frame = parse_body(*header, rest.subspan(kHeaderSize, header->length)); !frame) {
      failed_ = frame.error();
      return std::unexpected(*failed_);
    }
  }
  // Moved only after the checks, so a refused frame still counts in `buffered`. No bytes are
  // erased here, as the span returned points at them.
  start_ += size;
  // The bytes stay where they are until the next feed.
  return std::optional<RawFrame>(RawFrame{*header, rest.first(size)});
}

std::expected<std::optional<Frame>, FrameError> FrameReader::next() {
  // Both calls advance the same offset, so a frame taken by one is not seen by the other.
  auto raw = next_raw();
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::nullopt;
  // Checked already: this parse does not fail.
  auto frame = parse_body((*raw)->header, (*raw)->bytes.subspan(kHeaderSize));
  if (!frame) {
    failed_ = frame.error();
    return std::unexpected(*failed_);
  }
  // The frame owns copies of its bytes, so unlike a raw one it outlives the next `feed`.
  return std::optional<Frame>(std::move(*frame));
}

}  // namespace qor_relay
