#include "frames.hpp"

namespace qor_quic::detail {

namespace {

class FrameReader {
 public:
  FrameReader(const std::uint8_t* p, std::size_t len) : p_(p), end_(p + len) {}

  bool done() const { return p_ == end_; }

  // A variable-length integer: the top two bits of the first byte give its
  // length (1, 2, 4 or 8 bytes).
  bool varint(std::uint64_t& v) {
    if (p_ == end_) return false;
    const std::size_t n = std::size_t{1} << (*p_ >> 6);
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    v = *p_ & 0x3fu;
    for (std::size_t i = 1; i < n; ++i) v = (v << 8) | p_[i];
    p_ += n;
    return true;
  }

  bool varints(int n) {
    std::uint64_t v;
    for (int i = 0; i < n; ++i)
      if (!varint(v)) return false;
    return true;
  }

  bool byte(std::uint8_t& b) {
    if (p_ == end_) return false;
    b = *p_++;
    return true;
  }

  bool skip(std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(end_ - p_)) return false;
    p_ += n;
    return true;
  }

  // A length followed by that many bytes.
  bool counted() {
    std::uint64_t n;
    return varint(n) && skip(n);
  }

  void skip_zeros() {
    while (p_ != end_ && *p_ == 0) ++p_;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Steps over one ACK frame after its type.
bool skip_ack(FrameReader& r, bool ecn) {
  std::uint64_t ranges;
  // Largest acknowledged, delay, range count, first range.
  if (!r.varints(2) || !r.varint(ranges) || !r.varints(1)) return false;
  // Each further range is a gap and a length: at least two bytes, so a
  // huge count ends at the end of the packet.
  for (std::uint64_t i = 0; i < ranges; ++i)
    if (!r.varints(2)) return false;
  return !ecn || r.varints(3);
}

}  // namespace

void find_stop_sending(const std::uint8_t* payload, std::size_t len,
                       std::vector<StopSending>& out) {
  FrameReader r(payload, len);
  while (!r.done()) {
    std::uint64_t type;
    if (!r.varint(type)) return;
    bool ok = true;
    if (type >= 0x08 && type <= 0x0f) {
      // STREAM: id, an offset when bit 0x04 is set, a length when bit 0x02
      // is set; without a length the data runs to the end of the packet.
      ok = r.varints(1) && (!(type & 0x04) || r.varints(1));
      if (!ok || !(type & 0x02)) return;
      ok = r.counted();
    } else {
      switch (type) {
        case 0x00: r.skip_zeros(); break;  // PADDING
        case 0x01:                         // PING
        case 0x1e: break;                  // HANDSHAKE_DONE
        case 0x02:
        case 0x03: ok = skip_ack(r, type == 0x03); break;
        case 0x04: ok = r.varints(3); break;  // RESET_STREAM
        case 0x05: {                          // STOP_SENDING
          std::uint64_t id, code;
          ok = r.varint(id) && r.varint(code);
          if (ok) out.push_back({static_cast<std::int64_t>(id), code});
          break;
        }
        case 0x06: ok = r.varints(1) && r.counted(); break;  // CRYPTO
        case 0x07: ok = r.counted(); break;                  // NEW_TOKEN
        case 0x10:                                           // MAX_DATA
        case 0x12:                                           // MAX_STREAMS
        case 0x13:
        case 0x14:  // DATA_BLOCKED
        case 0x16:  // STREAMS_BLOCKED
        case 0x17:
        case 0x19: ok = r.varints(1); break;  // RETIRE_CONNECTION_ID
        case 0x11:                            // MAX_STREAM_DATA
        case 0x15: ok = r.varints(2); break;  // STREAM_DATA_BLOCKED
        case 0x18: {                          // NEW_CONNECTION_ID
          // Sequence, retire-prior-to, a one-byte length, the id (at most
          // 20 bytes), a 16-byte reset token.
          std::uint8_t cid_len = 0;
          ok = r.varints(2) && r.byte(cid_len) && cid_len <= 20 && r.skip(cid_len + 16u);
          break;
        }
        case 0x1a:                                           // PATH_CHALLENGE
        case 0x1b: ok = r.skip(8); break;                    // PATH_RESPONSE
        case 0x1c: ok = r.varints(2) && r.counted(); break;  // CONNECTION_CLOSE
        case 0x1d: ok = r.varints(1) && r.counted(); break;  // ... of the application
        case 0x31: ok = r.counted(); break;                  // DATAGRAM with a length
        default: return;  // DATAGRAM to the end, or a type we do not know
      }
    }
    if (!ok) return;
  }
}

}  // namespace qor_quic::detail
