/*
 * Derives transfer ids from a kind byte and some content, and checks whether a text has the form
 * of one. The same input gives the same id, so something offered again is found under its earlier
 * id.
 */
#include "qor/library/incoming/transfer_id.hpp"

#include <algorithm>

#include "qor/files/hash.hpp"

namespace qor_library::incoming {

std::string transfer_id(std::uint8_t kind, std::span<const std::uint8_t> bytes) {
  qor_files::Hasher hasher;
  // The kind goes in first, so one item sent as two kinds gets two ids.
  hasher.update(std::span<const std::uint8_t>(&kind, 1));
  hasher.update(bytes);
  const auto digest = hasher.finalize();
  std::string id = "t";
  // The first 16 digest bytes are 128 bits, which take 26 base32 characters; with the leading t
  // that makes 27.
  id += qor_record::ids::base32(std::span<const std::uint8_t>(digest.bytes.data(), 16));
  return id;
}

std::string transfer_id(std::uint8_t kind, std::string_view bytes) {
  return transfer_id(kind, std::span<const std::uint8_t>(
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string item_transfer_id(std::uint8_t kind, std::string_view item_key) {
  return transfer_id(kind, item_key);
}

std::string content_transfer_id(std::uint8_t kind, const qor_record::ids::Hash32& hash) {
  return transfer_id(kind, std::span<const std::uint8_t>(hash.bytes));
}

bool is_transfer_id(std::string_view text) {
  if (text.size() != kTransferIdLength || text.front() != 't') return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

}  // namespace qor_library::incoming
