// libFuzzer target: the movie reader, the box walker and ISO 6709 texts.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "qor/media/metadata/bmff.hpp"
#include "qor/media/metadata/facts.hpp"

using namespace qor_media::metadata;

// Feeds the same input to each movie and place parser in turn and aborts when a result breaks its
// contract, so that libFuzzer records the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemorySource src(std::span(data, size));
  FileFacts facts;
  read_movie(src, facts);
  if (!std::holds_alternative<qor_media::metadata::FileDates::QuickTime>(facts.dates.facts))
    std::abort();
  if (facts.lat_e7.has_value() != facts.lon_e7.has_value()) std::abort();
  std::size_t total = 0;
  // A box has a header of at least 8 bytes, so the boxes of one level cannot add up to more than
  // the input.
  for (const auto& b : boxes(std::span(data, size))) total += b.payload.size() + 8;
  if (total > size) std::abort();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto p = parse_iso6709(text)) {
    // In units of 1e-7 degree, 90 degrees of latitude is 900'000'000.
    if (p->first > 900'000'000 || p->first < -900'000'000) std::abort();
    if (p->second > 1'800'000'000 || p->second < -1'800'000'000) std::abort();
  }
  (void)decimal_e7(text);
  return 0;
}
