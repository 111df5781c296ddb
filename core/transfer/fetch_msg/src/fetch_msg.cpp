/*
 * Converts fetch messages between CBOR maps and structs, and cuts a globe value into pieces. A
 * reader fills its struct key by key and leaves at the first fault, so the order of the reads
 * decides which error a map with several faults gets. The readers do not look at key 0, so the
 * caller picks the reader by message type first. What a reader keeps must come back equal after
 * to_map and from_map.
 */
#include "qor/transfer/fetch_msg/fetch_msg.hpp"

#include <algorithm>

#include "qor/transfer/msg/read.hpp"

namespace qor_transfer::fetch_msg {

using msg::Fields;

namespace {

// The outer result says whether the key could be read, the optional whether it was there. Only a
// cursor that is present is measured: 256 bytes pass, 257 give above_limit.
Read<std::optional<Bytes>> cursor_of(const Map& m, std::uint64_t key) {
  auto c = Fields::opt_bytes(m, key);
  if (c && *c && (*c)->size() > photosource::kMaxCursor) {
    return std::unexpected(MsgError::above_limit(key));
  }
  return c;
}

}  // namespace

Read<GetAlbumPhotos> GetAlbumPhotos::from_map(const Map& m) {
  GetAlbumPhotos g;
  QOR_TRANSFER_READ(g.album_id, Fields::text(m, 1, kMaxAlbumId));
  QOR_TRANSFER_READ(g.cursor, cursor_of(m, 2));
  QOR_TRANSFER_READ(g.page_size, Fields::opt_uint(m, 3));
  return g;
}

Map GetAlbumPhotos::to_map() const {
  return Map{}
      .with(0, kind::get_album_photos)
      .with(1, album_id)
      .with_opt(2, cursor)
      .with_opt(3, page_size);
}

Read<GetBlob> GetBlob::from_map(const Map& m) {
  GetBlob g;
  QOR_TRANSFER_READ(g.hash, Fields::hash(m, 1));
  QOR_TRANSFER_READ(g.blob, Fields::uint(m, 2));
  // Relies on the kinds running from 1 to 4 without a gap: 0 and 5 are refused, while 4 passes so
  // that it can be answered.
  if (g.blob < blob_kind::small_preview || g.blob > blob_kind::unavailable) {
    return std::unexpected(MsgError::wrong_type(2));
  }
  QOR_TRANSFER_READ(g.first, Fields::opt_uint(m, 3));
  QOR_TRANSFER_READ(g.end, Fields::opt_uint(m, 4));
  QOR_TRANSFER_READ(g.have, Fields::opt_hash(m, 5));
  return g;
}

Map GetBlob::to_map() const {
  Map m = Map{}
              .with(0, kind::get_blob)
              .with(1, hash.bytes)
              .with(2, blob)
              .with_opt(3, first)
              .with_opt(4, end);
  if (have) m.insert(5, have->bytes);
  return m;
}

Read<BlobHeader> BlobHeader::from_map(const Map& m) {
  BlobHeader h;
  QOR_TRANSFER_READ(h.status, Fields::uint(m, 1));
  QOR_TRANSFER_READ(h.hash, Fields::opt_hash(m, 2));
  QOR_TRANSFER_READ(h.media_type, Fields::opt_text(m, 3, kMaxMediaType));
  QOR_TRANSFER_READ(h.total, Fields::opt_uint(m, 4));
  // Read for every status, so a key 5 of the wrong type is refused even in a whole blob's header.
  // It is kept for a part alone because to_map drops it otherwise, and the header would not read
  // back equal.
  std::optional<std::uint64_t> offset;
  QOR_TRANSFER_READ(offset, Fields::opt_uint(m, 5));
  if (h.status == part) h.offset = offset.value_or(0);
  QOR_TRANSFER_READ(h.length, Fields::opt_uint(m, 6));
  return h;
}

Map BlobHeader::to_map() const {
  Map m = Map{}.with(0, kind::blob_header).with(1, status);
  if (hash) m.insert(2, hash->bytes);
  m = std::move(m).with_opt(3, media_type).with_opt(4, total);
  if (status == part) m.insert(5, offset);
  return std::move(m).with_opt(6, length);
}

Read<GetGlobe> GetGlobe::from_map(const Map& m) {
  GetGlobe g;
  std::optional<std::array<std::uint8_t, 16>> person;
  QOR_TRANSFER_READ(person, Fields::opt_fixed<16>(m, 1));
  if (person) g.person = PersonId{*person};
  QOR_TRANSFER_READ(g.piece, Fields::opt_uint(m, 2));
  QOR_TRANSFER_READ(g.version, Fields::opt_uint(m, 3));
  return g;
}

Map GetGlobe::to_map() const {
  Map m = Map{}.with(0, kind::get_globe);
  if (person) m.insert(1, person->bytes);
  return std::move(m).with_opt(2, piece).with_opt(3, version);
}

Map GlobeData::to_map() const { return Map{}.with(0, kind::globe).with(1, value).with(2, version); }

GlobePieces globe_pieces(const Value& globe) {
  GlobePieces out;
  if (const std::string* text = globe.as_text()) {
    out.form = GlobeForm::text;
    std::size_t at = 0;
    // Strictly greater, so exactly 900,000 bytes stay one piece. It also keeps the first `cut`
    // below the text's size, so reading the byte at `cut` stays in range.
    while (text->size() - at > kGlobePieceBytes) {
      std::size_t cut = at + kGlobePieceBytes;
      // A cut inside a character moves back to where the character begins;
      // a valid text's character is at most 4 bytes, so this stays past `at`.
      while (cut > at && (static_cast<unsigned char>((*text)[cut]) & 0xc0) == 0x80) --cut;
      // Without this, continuation bytes reaching back to `at` would give an empty piece and a
      // loop that never ends.
      if (cut == at) cut = at + kGlobePieceBytes;  // not UTF-8 at all: cut as bytes
      out.pieces.emplace_back(text->substr(at, cut - at));
      at = cut;
    }
    out.pieces.emplace_back(text->substr(at));
    return out;
  }
  out.form = GlobeForm::encoded;
  const Bytes bytes = globe.encode();
  // An encoding has at least one byte, so this list is never empty either.
  for (std::size_t at = 0; at < bytes.size(); at += kGlobePieceBytes) {
    const std::size_t n = std::min(kGlobePieceBytes, bytes.size() - at);
    out.pieces.emplace_back(Value::bytes(std::span(bytes).subspan(at, n)));
  }
  return out;
}

// Shares its message type with GlobeData; keys 3 to 5 set a piece apart from the whole globe.
Map GlobePart::to_map() const {
  return Map{}
      .with(0, kind::globe)
      .with(1, piece)
      .with(2, version)
      .with(3, index)
      .with(4, count)
      .with(5, static_cast<std::uint64_t>(form));
}

Read<GetPhotoInfo> GetPhotoInfo::from_map(const Map& m) {
  GetPhotoInfo g;
  QOR_TRANSFER_READ(g.hash, Fields::hash(m, 1));
  return g;
}

Map GetPhotoInfo::to_map() const { return Map{}.with(0, kind::get_photo_info).with(1, hash.bytes); }

}  // namespace qor_transfer::fetch_msg
