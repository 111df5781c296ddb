// libFuzzer target: the JPEG marker walk to the frame header.
#include <cstdint>
#include <span>

#include "qor/media/metadata/facts.hpp"

using namespace qor_media::metadata;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemorySource src(std::span(data, size));
  (void)jpeg_frame_size(src);
  return 0;
}
