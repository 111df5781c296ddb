// The plaintext of a peer's packet, walked for its STOP_SENDING frames: no
// read past the end, and no frame found that the payload cannot hold.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<qor_quic::detail::StopSending> found;
  qor_quic::detail::find_stop_sending(data, size, found);
  // Each frame takes at least three bytes: its type, a stream and a code.
  if (found.size() * 3 > size) __builtin_trap();
  return 0;
}
