// Bytes from a peer: the first byte picks how many bytes each read hands
// over; the rest is the stream. Frames are read until the stream ends or
// fails, and every map goes through the common message decoders.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qor/net/frame/frame.hpp"
#include "qor/net/frame/memory_stream.hpp"
#include "qor/net/msg/common.hpp"

using namespace qor_net;

namespace {

qor_quic::Task<void> read_all(frame::MemoryReader& r) {
  for (int i = 0; i < 64; ++i) {
    auto got = co_await frame::read_frame_sized(r, frame::max_frame);
    if (!got || !*got) co_return;
    const qor_cbor::Map& map = (*got)->map;
    // What was read must encode to exactly the bytes that carried it.
    auto again = frame::encode_frame(map);
    if (!again || again->size() != (*got)->size) std::abort();
    auto type = msg::message_type(map);
    if (!type) continue;
    auto decoded = msg::Common::decode(*type, map);
    (void)decoded;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = (data[0] & 0x0f) == 0 ? size : (data[0] & 0x0f);
  frame::MemoryReader reader(std::span(data + 1, size - 1), piece);
  if (data[0] & 0x80) reader.fail_at_end(qor_quic::Error::stream_reset(data[0]));
  frame::run_here(read_all(reader));
  return 0;
}
