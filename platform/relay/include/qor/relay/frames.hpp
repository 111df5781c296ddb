#pragma once
// The relay protocol's frames (platform/relay/PROTOCOL.md): a type byte, a
// big-endian 2-byte length and a body, each type with its own length range
// and one encoding. Shared by the relay server and the QUIC layer's client.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qor_relay {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

inline constexpr std::string_view kAlpn = "qor-relay/1";
inline constexpr std::size_t kHeaderSize = 3;
// The largest QUIC packet a packet frame carries.
inline constexpr std::size_t kMaxPacket = 1'452;
inline constexpr std::size_t kMaxReason = 32;
inline constexpr std::size_t kMaxText = 1'024;

enum class FrameType : std::uint8_t {
  proof = 1,
  accepted = 2,
  refused = 3,
  packet = 4,
  peer_not_here = 5,
  ping = 6,
  pong = 7,
};

struct Proof {
  PublicKey key{};
  Signature signature{};
  bool operator==(const Proof&) const = default;
};
struct Accepted {
  bool operator==(const Accepted&) const = default;
};
struct Refused {
  std::string reason;  // "not_allowed", "server_full", "bad_proof", or a newer one
  std::string text;
  bool operator==(const Refused&) const = default;
};
struct Packet {
  PublicKey peer{};  // to whom (from a client), from whom (from the server)
  std::vector<std::uint8_t> bytes;
  bool operator==(const Packet&) const = default;
};
struct PeerNotHere {
  PublicKey peer{};
  bool operator==(const PeerNotHere&) const = default;
};
struct Ping {
  std::array<std::uint8_t, 8> token{};
  bool operator==(const Ping&) const = default;
};
struct Pong {
  std::array<std::uint8_t, 8> token{};
  bool operator==(const Pong&) const = default;
};

using Frame = std::variant<Proof, Accepted, Refused, Packet, PeerNotHere, Ping, Pong>;

FrameType type_of(const Frame& frame);

// Why bytes are not a frame; the connection that sent them is ended.
struct FrameError {
  std::string message;
};

struct Header {
  FrameType type;
  std::uint16_t length;
};

// The header's type and length, refused when the type is unknown or the
// length outside its range: a reader knows before it reads the body.
std::expected<Header, FrameError> parse_header(std::span<const std::uint8_t, kHeaderSize> bytes);
// A body of a checked header.
std::expected<Frame, FrameError> parse_body(const Header& header,
                                            std::span<const std::uint8_t> body);

// The frame's bytes, header and body. A frame that breaks the body rules
// (a packet of no bytes or over kMaxPacket, a reason not of a–z and _, a
// text that is not UTF-8 or too long) is an error here as on reading.
std::expected<std::vector<std::uint8_t>, FrameError> encode(const Frame& frame);

// A whole frame as it came: its header and its bytes (header and body).
struct RawFrame {
  Header header;
  std::span<const std::uint8_t> bytes;
};

// Writes a packet frame (type, length, key, packet) at the end of `out`:
// the frame `encode` gives for a Packet of those, without a vector of its
// own. False, and `out` as it was, when the packet is empty or over
// kMaxPacket.
bool append_packet(std::vector<std::uint8_t>& out, const PublicKey& peer,
                   std::span<const std::uint8_t> packet);

// Frames from a byte stream that arrives in pieces of any size. It keeps
// the bytes fed and not yet taken (the caller bounds how much it feeds
// before it takes); after an error it gives that error only.
class FrameReader {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // The next whole frame, nothing when more bytes are needed, or the error.
  std::expected<std::optional<Frame>, FrameError> next();
  // As `next`, checked the same way, but the frame's own bytes: they stay
  // valid until the next call of `feed`. A forwarder passes a packet on
  // from them without parsing it into a Frame of its own.
  std::expected<std::optional<RawFrame>, FrameError> next_raw();
  // Bytes fed and not yet taken as frames.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::optional<FrameError> failed_;
};

}  // namespace qor_relay
