// libFuzzer target: CR3 blocks over any bytes.
#include <cstdint>
#include <span>

#include "qor/media/metadata/facts.hpp"

using namespace qor_media::metadata;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)cr3_ascii_fields(std::span(data, size));
  FileFacts facts;
  read_cr3(std::span(data, size), facts);
  return 0;
}
