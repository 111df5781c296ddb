// Any bytes named .jpg reach the decoder: it must fail cleanly or give a
// picture of the size it reports.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qor/media/previews/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The small preview size keeps every decode at 1/8 scale or near it, so a
  // large header cannot exhaust the fuzzer's memory.
  const auto got = qor_media::previews::decode_jpeg_bytes({data, size}, 320);
  if (got && got->pixels.size() < std::size_t{got->width} * got->height * 3) std::abort();
  return 0;
}
