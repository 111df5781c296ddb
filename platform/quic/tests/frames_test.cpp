// Finding the peer's STOP_SENDING frames among the other frames of a
// packet: every frame layout stepped over, and nothing read past a frame
// that cannot be stepped over.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frames.hpp"

namespace qor_quic::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A variable-length integer in its shortest form.
Bytes v(std::uint64_t x) {
  if (x < 64) return {static_cast<std::uint8_t>(x)};
  if (x < 16384) return {static_cast<std::uint8_t>(0x40 | (x >> 8)), static_cast<std::uint8_t>(x)};
  Bytes out;
  std::size_t n = x < (1u << 30) ? 4 : 8;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(static_cast<std::uint8_t>(x >> (8 * (n - 1 - i))));
  out[0] |= n == 4 ? 0x80 : 0xc0;
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes stop(std::uint64_t id, std::uint64_t code) { return cat({v(0x05), v(id), v(code)}); }

struct Case {
  std::string name;
  Bytes payload;
  std::vector<std::pair<std::int64_t, std::uint64_t>> want;
};

TEST(StopSendingFrames, FoundAfterEveryOtherFrameAndNotPastOneThatCannotBeRead) {
  const Bytes data(40, 0xab);
  const Bytes token(16, 0x11);
  const std::uint64_t max = (std::uint64_t{1} << 62) - 1;
  const std::vector<Case> cases = {
      {"alone", stop(4, 88), {{4, 88}}},
      {"largest values",
       cat({stop(max, max), stop(1u << 20, 300)}),
       {{static_cast<std::int64_t>(max), max}, {1 << 20, 300}}},
      {"after padding, ping and an ACK with ranges and ECN counts",
       cat({Bytes(30, 0), v(0x01), v(0x03), v(1000), v(25), v(2), v(3), v(1), v(2), v(4), v(5),
            v(1), v(2), v(3), stop(8, 1)}),
       {{8, 1}}},
      {"after STREAM frames with and without an offset",
       cat({v(0x0a), v(0), v(data.size()), data, v(0x0e), v(4), v(70000), v(data.size()), data,
            stop(0, 9)}),
       {{0, 9}}},
      {"after the stream and flow control frames",
       cat({v(0x04),    v(4),    v(7),    v(100),  v(0x10), v(1 << 20), v(0x11),     v(4),
            v(1 << 20), v(0x12), v(100),  v(0x13), v(8),    v(0x14),    v(5),        v(0x15),
            v(4),       v(6),    v(0x16), v(3),    v(0x17), v(2),       stop(12, 77)}),
       {{12, 77}}},
      {"after CRYPTO, NEW_TOKEN, connection id and path frames",
       cat({v(0x06),     v(0),    v(5),    Bytes(5, 1), v(0x07),     v(3),
            Bytes(3, 2), v(0x18), v(2),    v(1),        Bytes{8},    Bytes(8, 3),
            token,       v(0x19), v(1),    v(0x1a),     Bytes(8, 4), v(0x1b),
            Bytes(8, 5), v(0x1e), v(0x31), v(2),        Bytes(2, 6), stop(16, 5)}),
       {{16, 5}}},
      {"between two closes",
       cat({v(0x1c), v(10), v(0x08), v(2), Bytes{'h', 'i'}, stop(20, 3), v(0x1d), v(0), v(0)}),
       {{20, 3}}},
      {"not inside the data of a STREAM frame without a length",
       cat({v(0x08), v(4), stop(4, 88)}),
       {}},
      {"not after a DATAGRAM frame without a length", cat({v(0x30), stop(4, 88)}), {}},
      {"not after a type it does not know", cat({v(0x4020), stop(4, 88)}), {}},
      {"not from a frame cut short", cat({v(0x05), v(4)}), {}},
      {"the ones before a cut", cat({stop(4, 1), v(0x05), Bytes{0x80, 0x01}}), {{4, 1}}},
      {"not after a STREAM length past the end", cat({v(0x0a), v(0), v(1000), stop(4, 88)}), {}},
      {"not after a connection id longer than 20 bytes",
       cat({v(0x18), v(2), v(1), Bytes{21}, Bytes(21, 3), token, stop(4, 88)}),
       {}},
      {"not after an ACK whose ranges run past the end",
       cat({v(0x02), v(9), v(0), v(max), v(0), stop(4, 88)}),
       {}},
      {"nothing in nothing", {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<StopSending> got;
    find_stop_sending(c.payload.data(), c.payload.size(), got);
    std::vector<std::pair<std::int64_t, std::uint64_t>> pairs;
    for (const auto& s : got) pairs.emplace_back(s.stream, s.code);
    EXPECT_EQ(pairs, c.want) << c.name;
  }
}

}  // namespace
}  // namespace qor_quic::detail
