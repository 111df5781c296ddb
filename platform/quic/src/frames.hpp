#pragma once
// The peer's requests to stop sending, read from the frames of a decrypted
// packet. ngtcp2 0.12 acts on a STOP_SENDING frame (it resets the stream)
// but tells the application neither that it came nor its code, which the
// writer must see. The frames are walked only far enough to step over each;
// checking them stays with the QUIC machine, which refuses a malformed
// packet as a whole.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qor_quic::detail {

struct StopSending {
  std::int64_t stream = 0;
  std::uint64_t code = 0;
};

// Appends the STOP_SENDING frames of a packet's plaintext payload to `out`,
// in order, up to the first frame it cannot step over.
void find_stop_sending(const std::uint8_t* payload, std::size_t len, std::vector<StopSending>& out);

}  // namespace qor_quic::detail
