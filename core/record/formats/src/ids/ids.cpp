/*
 * Turns a 32-byte hash into hex text and back, and reduces id bytes to a std::size_t.
 */
#include <ostream>

#include "qor/record/formats/ids.hpp"

namespace qor_record::ids {

std::string Hash32::text() const { return hex(bytes); }

std::expected<Hash32, IdError> Hash32::from_str(std::string_view text) {
  auto bytes = hex_decode(text);
  // The length is tested after decoding because whitespace in the text does not count.
  if (!bytes || bytes->size() != 32) return std::unexpected(IdError{"hash"});
  Hash32 h;
  std::copy(bytes->begin(), bytes->end(), h.bytes.begin());
  return h;
}

std::ostream& operator<<(std::ostream& os, const Hash32& h) { return os << h.text(); }

namespace detail {
std::size_t hash_bytes(std::span<const std::uint8_t> bytes) {
  // std::hash may give other values in another run, so the result must not be stored or sent.
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
}  // namespace detail

}  // namespace qor_record::ids
