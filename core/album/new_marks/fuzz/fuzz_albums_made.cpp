// albums-made.cbor as a damaged disk or another program could leave it:
// a file that is taken keeps its times through writing and reading again,
// and writing is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qor/album/new_marks/album_new.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qor_album::new_marks::AlbumTimes;
  auto times = AlbumTimes::from_cbor(std::span(data, size));
  if (!times) return 0;
  const auto bytes = times->to_cbor();
  auto again = AlbumTimes::from_cbor(bytes);
  if (!again || *again != *times) std::abort();
  if (again->to_cbor() != bytes) std::abort();
  for (const auto& [id, entry] : times->entries) {
    (void)times->is_new(id, entry.made_ms);
    (void)times->is_new(id, INT64_MIN);
  }
  return 0;
}
