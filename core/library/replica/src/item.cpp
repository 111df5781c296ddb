#include "qor/library/replica/item.hpp"

namespace qor_library::replica {

namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// An unsigned decimal number: ASCII digits, or "+" then digits; at least
// one digit. The fields read here are 2 or 4 bytes, so no overflow.
std::optional<std::uint32_t> unsigned_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> year_and_month(std::string_view t) {
  const std::pair<std::uint32_t, std::uint32_t> none{0, 0};
  // Each field must start and end on a character boundary of the text.
  if (t.size() < 4 || (t.size() > 4 && is_continuation(t[4]))) return none;
  const auto year = unsigned_number(t.substr(0, 4));
  if (!year) return none;
  if (t.size() < 7 || is_continuation(t[5]) || (t.size() > 7 && is_continuation(t[7]))) return none;
  const auto month = unsigned_number(t.substr(5, 2));
  if (!month) return none;
  return {*year, *month};
}

BucketKey ReplicaItem::bucket_key() const {
  BucketKey key;
  if (person) key.owner = person->bytes;
  if (capture_local) std::tie(key.year, key.month) = year_and_month(*capture_local);
  return key;
}

}  // namespace qor_library::replica
