#pragma once
// The fetch protocol's requests for album photos, blobs, the globe and a
// photo's details, and the blob header that answers a blob request in both
// directions (this computer serves blobs; the desktop asks for them).
// Readers check keys in the order 1 to N and give the first fault.
//
//   auto ask = GetBlob::from_map(map);                    // Read<GetBlob>
//   Map head = BlobHeader{BlobHeader::whole, ...}.to_map();
//   GlobePieces cut = globe_pieces(globe_value);          // pieces of 900,000 bytes

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/transfer/photosource/photosource.hpp"

namespace qor_transfer::fetch_msg {

using msg::Hash32;
using msg::MsgError;
using msg::Read;
using qor_cbor::Bytes;
using qor_cbor::Map;
using qor_cbor::Value;
using qor_record::ids::PersonId;
namespace kind = photosource::kind;

inline constexpr std::size_t kMaxAlbumId = 1024;
inline constexpr std::size_t kMaxMediaType = 256;
inline constexpr std::size_t kGlobePieceBytes = 900000;

struct GetAlbumPhotos {
  std::string album_id;                    // key 1, at most 1024 bytes
  std::optional<Bytes> cursor;             // key 2, at most 256 bytes
  std::optional<std::uint64_t> page_size;  // key 3, as asked

  static Read<GetAlbumPhotos> from_map(const Map& m);
  Map to_map() const;
  std::uint64_t limit() const { return photosource::page_size_of(page_size); }
  bool operator==(const GetAlbumPhotos&) const = default;
};

// Blob kinds of GetBlob key 2.
namespace blob_kind {
inline constexpr std::uint64_t small_preview = 1;
inline constexpr std::uint64_t large_preview = 2;
inline constexpr std::uint64_t original = 3;
// Asked for by some devices; always answered "not here".
inline constexpr std::uint64_t unavailable = 4;
}  // namespace blob_kind

struct GetBlob {
  Hash32 hash;                               // key 1
  std::uint64_t blob = blob_kind::original;  // key 2: 1 to 4; others are refused
  std::optional<std::uint64_t> first;        // key 3, originals only
  std::optional<std::uint64_t> end;          // key 4, exclusive
  std::optional<Hash32> have;                // key 5: the blob the asker holds

  static Read<GetBlob> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const GetBlob&) const = default;
};

struct BlobHeader {
  // Statuses of key 1.
  static constexpr std::uint64_t whole = 1;
  static constexpr std::uint64_t part = 2;
  static constexpr std::uint64_t unchanged = 3;
  static constexpr std::uint64_t not_here = 4;
  static constexpr std::uint64_t no_photo = 5;
  static constexpr std::uint64_t bad_range = 6;

  std::uint64_t status = whole;           // key 1
  std::optional<Hash32> hash;             // key 2
  std::optional<std::string> media_type;  // key 3, at most 256 bytes read
  std::optional<std::uint64_t> total;     // key 4
  // Key 5: where in the blob the bytes begin; only a part carries it, so
  // it is written, and kept when read, with status `part` alone.
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;  // key 6: raw bytes that follow

  static Read<BlobHeader> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const BlobHeader&) const = default;
};

struct GetGlobe {
  std::optional<PersonId> person;        // key 1; absent: the whole family
  std::optional<std::uint64_t> piece;    // key 2: asks for the piecewise answer
  std::optional<std::uint64_t> version;  // key 3

  static Read<GetGlobe> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const GetGlobe&) const = default;
};

struct GlobeData {
  Value value;                // key 1: normally a text holding JSON
  std::uint64_t version = 0;  // key 2

  Map to_map() const;
};

// How the globe was cut: pieces of its text, or of its CBOR encoding.
enum class GlobeForm : std::uint64_t { text = 1, encoded = 2 };

struct GlobePieces {
  GlobeForm form = GlobeForm::text;
  // Texts (form text) or byte strings (form encoded), never empty as a list.
  std::vector<Value> pieces;
};

// A text is cut every 900,000 bytes, each cut moved back off UTF-8
// continuation bytes, so every piece is whole characters; an empty text is
// one empty piece. Any other value is encoded and its bytes cut alike.
GlobePieces globe_pieces(const Value& globe);

struct GlobePart {
  Value piece;                       // key 1
  std::uint64_t version = 0;         // key 2
  std::uint64_t index = 0;           // key 3
  std::uint64_t count = 0;           // key 4
  GlobeForm form = GlobeForm::text;  // key 5

  Map to_map() const;
};

struct GetPhotoInfo {
  Hash32 hash;  // key 1

  static Read<GetPhotoInfo> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const GetPhotoInfo&) const = default;
};

}  // namespace qor_transfer::fetch_msg
