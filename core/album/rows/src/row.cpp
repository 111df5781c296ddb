/*
 * Makes an album row's version from two 32-bit halves, each a 64-bit hash of a byte string folded
 * onto itself. The byte strings must be built the same way everywhere, since a change of field
 * order or separators changes the versions and those held by clients no longer match.
 */
#include "qor/album/rows/row.hpp"

#include <cstdio>

#include "qor/album/journey/journey.hpp"

namespace qor_album::rows {
namespace {

std::uint32_t folded(std::string_view bytes) {
  const std::uint64_t h = qor_album::journey::fnv1a64(bytes);
  return static_cast<std::uint32_t>(h >> 32) ^ static_cast<std::uint32_t>(h);
}

void put_be64(std::string& out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  // Highest byte first whatever the machine's own byte order, so that computers agree on the
  // version.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(u >> shift));
}

std::string hex8(std::uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

}  // namespace

std::uint32_t version_a(const AlbumRow& row) {
  std::string bytes;
  bytes.reserve(row.name.size() + row.kind.size() + 4);
  bytes += row.name;
  // The zero byte marks where the name ends, so letters moved from name to kind change the bytes.
  bytes.push_back('\0');
  bytes += row.kind;
  bytes.push_back('\0');
  bytes.push_back(row.hand_edited ? '\1' : '\0');
  bytes.push_back(row.clash ? '\1' : '\0');
  return folded(bytes);
}

std::uint32_t version_b(const AlbumRow& row) {
  std::string bytes;
  bytes.reserve(row.id.size() + 17 + 32 * row.photos.size());
  bytes += row.id;
  bytes.push_back('\0');
  put_be64(bytes, row.start_ms);
  put_be64(bytes, row.end_ms);
  // Photos are hashed in list order, so reordering them changes this half; the estimated flag does
  // not enter it.
  for (const auto& [hash, estimated] : row.photos)
    bytes.append(reinterpret_cast<const char*>(hash.bytes.data()), hash.bytes.size());
  return folded(bytes);
}

std::string AlbumRow::version() const { return hex8(version_a(*this)) + hex8(version_b(*this)); }

bool AlbumRow::is_stale(std::string_view sent, std::string_view operation) const {
  // A rename sent with any other length falls through to the full comparison and is stale, since a
  // version has 16 characters.
  if (operation == "rename" && sent.size() == 16)
    return sent.substr(0, 8) != hex8(version_a(*this));
  return sent != version();
}

}  // namespace qor_album::rows
