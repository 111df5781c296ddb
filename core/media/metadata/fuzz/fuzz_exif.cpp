// libFuzzer target: the EXIF reader over any bytes, as a container and as
// a bare TIFF structure.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qor/media/metadata/facts.hpp"

using namespace qor_media::metadata;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemorySource src(std::span(data, size));
  FileFacts facts;
  read_exif(src, facts);
  if (facts.lat_e7.has_value() != facts.lon_e7.has_value()) std::abort();
  if (const auto tiff = exif::Tiff::parse(src, 0, size)) {
    for (const auto& f : tiff->fields()) {
      (void)tiff->texts(f);
      (void)tiff->unsigned_at(f, 0);
      (void)tiff->rational_at(f, 2);
    }
  }
  return 0;
}
