// Any bytes as what a relay connection's peer sends, fed in two pieces:
// every frame the reader takes encodes back to exactly the bytes it came
// from, and a refusal is final.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "qor/relay/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  qor_relay::FrameReader reader;
  std::size_t at = 0;
  auto drain = [&]() -> bool {
    for (;;) {
      auto next = reader.next();
      if (!next) {
        if (next.error().message.empty() || reader.next()) std::abort();
        return false;
      }
      if (!*next) return true;
      const auto bytes = qor_relay::encode(**next);
      if (!bytes || at + bytes->size() > size ||
          !std::equal(bytes->begin(), bytes->end(), data + at)) {
        std::abort();
      }
      at += bytes->size();
    }
  };
  reader.feed(input.first(cut));
  if (!drain()) return 0;
  reader.feed(input.subspan(cut));
  if (drain() && at + reader.buffered() != size) std::abort();
  return 0;
}
