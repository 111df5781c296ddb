#pragma once
// The fetch service's source over the open library and the engine's album
// service: timeline pages filtered by the photos' local days, album pages
// by position, a photo's details and its blobs. On a Viewer computer the
// large preview is made on demand and the original comes from the cache of
// opened originals.
//
// Log lines go to the target "qor_transfer::fetch".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qor/library/core/library.hpp"
#include "qor/transfer/fetch/source.hpp"

namespace qor_transfer::fetch {

// A timeline page stops once more library rows than this were looked at.
inline constexpr std::uint64_t kMaxRowsLooked = 99'999;
// How far a UTC capture time may lie from its local day.
inline constexpr std::int64_t kBeforeDayMs = 50'400'000;  // 14 hours
inline constexpr std::int64_t kAfterDayMs = 129'600'000;  // 36 hours

// 00:00 UTC of a "YYYY-MM-DD" day in ms; none for another text.
std::optional<std::int64_t> date_ms(std::string_view day);
// The photo's local day "YYYY-MM-DD": the first 10 bytes of its local
// capture text when it has them whole, else the UTC date of its capture
// time plus its offset.
std::string local_day(const qor_library::index::PhotoRow& row);
// An album position as 8 big-endian bytes, and back (none unless 8 bytes).
qor_cbor::Bytes album_cursor(std::uint64_t position);
std::optional<std::uint64_t> album_position(const qor_cbor::Bytes& cursor);

class LibrarySource final : public FetchSource {
 public:
  LibrarySource(qor_library::core::Library library, SharedAlbums albums);

  // A library list entry as a browsing device sees it.
  static photosource::PhotoItem item(const qor_library::core::PhotoItem& entry, bool viewer,
                                     bool album_mark);

  SourceResult<std::uint64_t> version() const override;
  SourceResult<PhotoPage> timeline(const TimelineQuery& query,
                                   std::uint64_t page_size) const override;
  SourceResult<std::vector<AlbumItem>> albums() const override;
  SourceResult<std::optional<PhotoPage>> album_photos(const std::string& album,
                                                      const std::optional<qor_cbor::Bytes>& cursor,
                                                      std::uint64_t page_size) const override;
  SourceResult<std::optional<PhotoInfo>> photo_info(const Hash32& hash) const override;
  SourceResult<BlobLookup> blob(const Hash32& hash, std::uint64_t kind) const override;
  SourceResult<std::optional<GlobeData>> globe(
      const std::optional<PersonId>& person) const override;

 private:
  qor_library::core::Library library_;
  SharedAlbums albums_;
};

// An index error as the service answers it: the invalid kind is a bad
// request, every other kind a storage failure with its text.
SourceError source_error(const qor_files::error::IndexError& e);

}  // namespace qor_transfer::fetch
