// What an asker's request hands the fetch service beyond the message
// readers, and the index's local capture text: album cursors (8 bytes that
// must write back the same), the days of a timeline query, a photo's local
// day, and byte ranges of originals. The first byte picks the parser.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "qor/transfer/fetch/fetch.hpp"
#include "qor/transfer/fetch/library_source.hpp"

using namespace qor_transfer::fetch;

namespace {

std::uint64_t u64_at(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}

void cursor(const std::uint8_t* data, std::size_t size) {
  const qor_cbor::Bytes bytes(data, data + size);
  const auto pos = album_position(bytes);
  if (pos.has_value() != (size == 8)) std::abort();
  if (pos && album_cursor(*pos) != bytes) std::abort();
}

void day(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ms = date_ms(text);
  if (!ms) return;
  if (text.size() != 10 || *ms % 86'400'000 != 0) std::abort();
}

void local(const std::uint8_t* data, std::size_t size) {
  qor_library::index::PhotoRow row;
  if (size >= 12) {
    row.capture_ms =
        static_cast<std::int64_t>(u64_at(data) % 400'000'000'000'000ull) - 200'000'000'000'000;
    row.capture_offset_min = static_cast<std::int16_t>(data[8] | (data[9] << 8)) % 1440;
    data += 10;
    size -= 10;
  }
  row.capture_local = std::string(reinterpret_cast<const char*>(data), size);
  const std::string d = local_day(row);
  if (d.size() < 10) std::abort();
}

void range(const std::uint8_t* data, std::size_t size) {
  if (size < 25) return;
  const std::uint8_t flags = data[0];
  const std::optional<std::uint64_t> s =
      (flags & 1) ? std::optional<std::uint64_t>(u64_at(data + 1)) : std::nullopt;
  const std::optional<std::uint64_t> e =
      (flags & 2) ? std::optional<std::uint64_t>(u64_at(data + 9)) : std::nullopt;
  const std::uint64_t file = u64_at(data + 17);
  const auto r = range_of(s, e, file);
  if (!r) return;
  if (r->end > file) std::abort();
  if ((s || e) && r->start >= r->end) std::abort();
  if (r->whole != (r->start == 0 && r->end == file)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 4) {
    case 0: cursor(data + 1, size - 1); break;
    case 1: day(data + 1, size - 1); break;
    case 2: local(data + 1, size - 1); break;
    default: range(data + 1, size - 1); break;
  }
  return 0;
}
