// Any bytes as what a relay connection's peer sends, fed in two pieces:
// every frame the reader takes encodes back to exactly the bytes it came
// from, and a refusal is final. A second reader fed the same pieces takes
// raw frames: they are those same bytes, its refusals come where the first
// reader's do, and a packet written by append_packet is its encoding.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "qor/relay/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  qor_relay::FrameReader reader;
  qor_relay::FrameReader raw_reader;
  std::size_t at = 0;
  auto drain = [&]() -> bool {
    for (;;) {
      auto next = reader.next();
      auto raw = raw_reader.next_raw();
      if (!next) {
        if (next.error().message.empty() || reader.next()) std::abort();
        if (raw || raw_reader.next_raw()) std::abort();
        return false;
      }
      if (!raw || raw->has_value() != next->has_value()) std::abort();
      if (!*next) return true;
      const auto bytes = qor_relay::encode(**next);
      if (!bytes || at + bytes->size() > size ||
          !std::equal(bytes->begin(), bytes->end(), data + at)) {
        std::abort();
      }
      const auto& r = **raw;
      if (r.header.type != qor_relay::type_of(**next) ||
          !std::equal(r.bytes.begin(), r.bytes.end(), bytes->begin(), bytes->end())) {
        std::abort();
      }
      if (const auto* packet = std::get_if<qor_relay::Packet>(&**next)) {
        std::vector<std::uint8_t> written{0x7f};
        if (!qor_relay::append_packet(written, packet->peer, packet->bytes) ||
            !std::equal(written.begin() + 1, written.end(), bytes->begin(), bytes->end())) {
          std::abort();
        }
      }
      at += bytes->size();
    }
  };
  reader.feed(input.first(cut));
  raw_reader.feed(input.first(cut));
  if (!drain()) return 0;
  reader.feed(input.subspan(cut));
  raw_reader.feed(input.subspan(cut));
  if (drain() && (at + reader.buffered() != size || raw_reader.buffered() != reader.buffered()))
    std::abort();
  return 0;
}
