#pragma once
// What the fetch service reads: the `FetchSource` interface with its error
// and blob look-up, and the engine's album service (`AlbumProvider`) that
// the library's source asks for the catalogue version, albums and globe.
// Every operation is synchronous and may block for a long time: the
// service calls them on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/transfer/fetch_msg/fetch_msg.hpp"
#include "qor/transfer/photosource/photosource.hpp"

namespace qor_transfer::fetch {

using fetch_msg::GlobeData;
using photosource::AlbumItem;
using photosource::PhotoInfo;
using photosource::PhotoPage;
using photosource::TimelineQuery;
using qor_record::ids::Hash32;
using qor_record::ids::PersonId;

// A source operation that failed. Its text is logged at most, never sent.
struct SourceError {
  enum class Kind : std::uint8_t {
    bad_request,  // answered "malformed"
    storage,      // answered "internal"
    busy,         // answered "busy" with the wait
  };
  Kind kind = Kind::storage;
  std::string text;
  std::uint64_t wait_ms = 0;

  static SourceError bad_request(std::string text) {
    return {Kind::bad_request, std::move(text), 0};
  }
  static SourceError storage(std::string text) { return {Kind::storage, std::move(text), 0}; }
  static SourceError busy(std::uint64_t wait_ms) { return {Kind::busy, {}, wait_ms}; }
  bool operator==(const SourceError&) const = default;
};

template <class T>
using SourceResult = std::expected<T, SourceError>;

// A blob's file: a preview ("image/jpeg") or an original with the size
// and media type the index records for it.
struct BlobFile {
  std::filesystem::path path;
  std::optional<std::string> media_type;
  std::optional<std::uint64_t> recorded_size;
  bool operator==(const BlobFile&) const = default;
};
// The photo is known, but this computer has no file of that kind.
struct NotHere {
  bool operator==(const NotHere&) const = default;
};
// The hash is not in the library, or the photo was deleted here.
struct NoPhoto {
  bool operator==(const NoPhoto&) const = default;
};
using BlobLookup = std::variant<BlobFile, NotHere, NoPhoto>;

class FetchSource {
 public:
  virtual ~FetchSource() = default;
  virtual SourceResult<std::uint64_t> version() const = 0;
  // Items and cursor; the caller adds the version.
  virtual SourceResult<PhotoPage> timeline(const TimelineQuery& query,
                                           std::uint64_t page_size) const = 0;
  virtual SourceResult<std::vector<AlbumItem>> albums() const = 0;
  // None: no album has that id.
  virtual SourceResult<std::optional<PhotoPage>> album_photos(
      const std::string& album, const std::optional<qor_cbor::Bytes>& cursor,
      std::uint64_t page_size) const = 0;
  // None: the photo is unknown here.
  virtual SourceResult<std::optional<PhotoInfo>> photo_info(const Hash32& hash) const = 0;
  virtual SourceResult<BlobLookup> blob(const Hash32& hash, std::uint64_t kind) const = 0;
  // None: there is no globe.
  virtual SourceResult<std::optional<GlobeData>> globe(
      const std::optional<PersonId>& person) const = 0;
};
using SharedSource = std::shared_ptr<const FetchSource>;

// The engine's album service as the library's source reads it.
class AlbumProvider {
 public:
  virtual ~AlbumProvider() = default;
  // 0 while the engine's album state is not running.
  virtual std::uint64_t version() const = 0;
  // Storage "the engine is not running", or busy while the albums are
  // being computed.
  virtual SourceResult<std::vector<AlbumItem>> albums() const = 0;
  // The album's photos in album order with their marks; none for an
  // unknown album.
  virtual std::optional<std::vector<std::pair<Hash32, bool>>> album_photos(
      const std::string& album) const = 0;
  virtual std::vector<std::string> albums_of(const Hash32& hash) const = 0;
  virtual std::optional<GlobeData> globe(const std::optional<PersonId>& person) const = 0;
};
using SharedAlbums = std::shared_ptr<const AlbumProvider>;

}  // namespace qor_transfer::fetch
