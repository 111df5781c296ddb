// The fetch source over the open library and the engine's album service.

#include "qor/transfer/fetch/library_source.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "qor/applog/event.hpp"
#include "qor/media/metadata/local_time.hpp"
#include "qor/transfer/fetch/fetch.hpp"

namespace qor_transfer::fetch {

namespace {

namespace lib = qor_library::core;

// Row status values compared below: kStatusHere lets photo_info report an original as available,
// and kStatusDeletedHere makes album_photos, photo_info and blob treat the photo as absent.
constexpr std::uint8_t kStatusHere = 1;
constexpr std::uint8_t kStatusDeletedHere = 4;

bool has_size(const std::vector<std::uint32_t>& previews, std::uint32_t px) {
  return std::find(previews.begin(), previews.end(), px) != previews.end();
}

// The name is copied to lower case first, so "IMG_1.JPG" matches ".jpg". The size check before
// compare keeps the start offset from wrapping below zero on names shorter than the extension.
bool ends_jpeg(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view ext : {".jpg", ".jpeg", ".jfif"}) {
    if (lower.size() >= ext.size() &&
        lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) {
      return true;
    }
  }
  return false;
}

bool is_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Walks the bytes one sequence at a time: the lead byte gives the count n of continuation bytes
// and the first bits of the code point, and each continuation byte adds six more. Empty input is
// valid. The timeline method uses this before turning a peer's cursor bytes into text for the
// library.
bool valid_utf8(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last byte needed sits at i + n, so that index must lie inside the span. With E2 82
    // alone, i is 0, n is 2 and the size is 2, so the cut sequence is refused before it is read.
    if (i + n >= b.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((b[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3f);
    }
    // The smallest code point allowed for each count of continuation bytes, which rejects overlong
    // forms. C0 80 decodes to 0 with n = 1, below 0x80, and is refused. Values above 0x10ffff and
    // the surrogate range are refused in the same test.
    static constexpr std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// Builds the wire item from a library row. original_here is decided by the caller, because a list
// entry and a single photo's details work it out differently.
photosource::PhotoItem item_of(const qor_library::index::PhotoRow& row,
                               const std::vector<std::uint32_t>& previews, bool original_here,
                               bool viewer, bool album_mark) {
  photosource::PhotoItem it;
  it.hash = row.hash;
  it.size = row.size;
  it.person = row.person;
  // A missing, zero or negative capture time becomes 0, since the field is unsigned. The cursor
  // built in timeline applies the same floor.
  it.capture_ms =
      row.capture_ms && *row.capture_ms > 0 ? static_cast<std::uint64_t>(*row.capture_ms) : 0;
  if (row.capture_offset_min) it.offset_min = *row.capture_offset_min;
  it.media = row.media;
  // Coordinates are set only as a pair; a row with just one of the two gets none.
  if (row.lat_e7 && row.lon_e7) it.coords = std::pair(*row.lat_e7, *row.lon_e7);
  if (row.width) it.width = *row.width;
  if (row.height) it.height = *row.height;
  it.duration_ms = row.duration_ms;
  it.album_mark = album_mark;
  std::uint64_t bits = 0;
  if (has_size(previews, 320)) bits |= photosource::available::small_preview;
  if (has_size(previews, 1600)) {
    bits |= photosource::available::large_preview;
  } else if (viewer && original_here &&
             (row.mime == std::optional<std::string>("image/jpeg") ||
              ends_jpeg(row.original_name))) {
    // A Viewer makes the large preview of a JPEG it holds on demand.
    bits |= photosource::available::large_preview;
  }
  if (original_here) bits |= photosource::available::original;
  it.availability = bits;
  return it;
}

}  // namespace

// Turns a strict YYYY-MM-DD text into the UTC milliseconds at which that day starts. "2024-03-01"
// gives day 19783 since 1970-01-01, times ms_per_day. Wrong length, misplaced dashes or non-digits
// give nullopt, which timeline answers as a bad request.
std::optional<std::int64_t> date_ms(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return std::nullopt;
  const auto y = day.substr(0, 4);
  const auto m = day.substr(5, 2);
  const auto d = day.substr(8, 2);
  if (!is_digits(y) || !is_digits(m) || !is_digits(d)) return std::nullopt;
  const auto num = [](std::string_view s) {
    std::uint32_t v = 0;
    for (char c : s) v = v * 10 + static_cast<std::uint32_t>(c - '0');
    return v;
  };
  return qor_media::metadata::days_from_civil(static_cast<std::int32_t>(num(y)), num(m), num(d)) *
         qor_media::metadata::ms_per_day;
}

// The day a photo belongs to by its own local clock. The recorded local text wins when it has at
// least 10 bytes; otherwise the day is computed from the capture time plus its offset, with
// missing values counted as 0.
std::string local_day(const qor_library::index::PhotoRow& row) {
  if (row.capture_local && row.capture_local->size() >= 10) {
    const std::string& text = *row.capture_local;
    // A character boundary after the 10th byte: not a continuation byte.
    const bool boundary =
        text.size() == 10 || (static_cast<unsigned char>(text[10]) & 0xc0) != 0x80;
    if (boundary) return text.substr(0, 10);
  }
  const std::int64_t capture = row.capture_ms.value_or(0);
  const std::int64_t offset = std::int64_t{row.capture_offset_min.value_or(0)} * 60'000;
  const std::int64_t local = capture + offset;
  // Integer division rounds toward zero, so times before 1970 are rounded down by hand. A local
  // time of -1 ms gives -((1 + D - 1) / D) = -1, where D is ms_per_day, and so 1969-12-31 instead
  // of 1970-01-01.
  const std::int64_t days =
      local >= 0
          ? local / qor_media::metadata::ms_per_day
          : -((-local + qor_media::metadata::ms_per_day - 1) / qor_media::metadata::ms_per_day);
  const auto date = qor_media::metadata::civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

// Writes the list position as eight big-endian bytes, filled from the last byte backwards.
// Position 258 becomes 0 0 0 0 0 0 1 2. album_position is the exact inverse, so the two must
// change together.
qor_cbor::Bytes album_cursor(std::uint64_t position) {
  qor_cbor::Bytes out(8);
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(position & 0xff);
    position >>= 8;
  }
  return out;
}

std::optional<std::uint64_t> album_position(const qor_cbor::Bytes& cursor) {
  if (cursor.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (std::uint8_t b : cursor) v = (v << 8) | b;
  return v;
}

// Only the code "invalid" is blamed on the asker; any other index error counts as a storage
// failure. The request side turns the first into a malformed answer and the second into an
// internal one.
SourceError source_error(const qor_files::error::IndexError& e) {
  if (e.code() == "invalid") return SourceError::bad_request(e.message());
  return SourceError::storage(e.message());
}

LibrarySource::LibrarySource(qor_library::core::Library library, SharedAlbums albums)
    : library_(std::move(library)), albums_(std::move(albums)) {}

photosource::PhotoItem LibrarySource::item(const qor_library::core::PhotoItem& entry, bool viewer,
                                           bool album_mark) {
  return item_of(entry.row, entry.previews, entry.original_here, viewer, album_mark);
}

// The album service's version stands for the timeline as well as the albums: the request handlers
// compare it with the version the asker already knows and skip the lists when they match.
SourceResult<std::uint64_t> LibrarySource::version() const { return albums_->version(); }

// Collects one page by asking the library for batches until the page is full, the rows run out or
// too many rows were looked at. The page's version is left for the request handler to fill in.
SourceResult<PhotoPage> LibrarySource::timeline(const TimelineQuery& query,
                                                std::uint64_t page_size) const {
  const std::uint64_t n = std::clamp<std::uint64_t>(page_size, 1, photosource::kMaxPageSize);
  lib::PhotoQuery q;
  q.persons = query.persons;
  q.limit = n;
  if (query.first_day) {
    const auto ms = date_ms(*query.first_day);
    if (!ms) return std::unexpected(SourceError::bad_request("first day"));
    // The library filters by UTC time while days are compared by local date, so the range is
    // widened on both sides here and below. Without the margin, photos whose offset shifts them
    // into the day would be missed; the exact cut is made per row with local_day.
    q.from_ms = *ms - kBeforeDayMs;
  }
  if (query.last_day) {
    const auto ms = date_ms(*query.last_day);
    if (!ms) return std::unexpected(SourceError::bad_request("last day"));
    q.to_ms = *ms + kAfterDayMs;
  }
  if (query.cursor) {
    if (!valid_utf8(*query.cursor)) return std::unexpected(SourceError::bad_request("cursor"));
    q.cursor = std::string(query.cursor->begin(), query.cursor->end());
  }
  const bool by_day = query.first_day || query.last_day;
  const bool viewer = library_.viewer();
  PhotoPage page;
  std::uint64_t looked = 0;
  for (;;) {
    auto got = library_.photos(q);
    if (!got) return std::unexpected(source_error(got.error()));
    for (const auto& entry : got->items) {
      // Dates in YYYY-MM-DD form sort as text in calendar order, so plain string comparison is
      // enough, and both end days are included.
      if (by_day) {
        const std::string day = local_day(entry.row);
        if (query.first_day && day < *query.first_day) continue;
        if (query.last_day && day > *query.last_day) continue;
      }
      page.items.push_back(item(entry, viewer, false));
      // The page can fill in the middle of a batch when the day filter dropped rows earlier, so
      // the batch's own next cursor would skip the rows left over. The cursor is built from the
      // last row taken, as its capture time, a dash and its hash text. It is set even if that row
      // happens to be the last one.
      if (page.items.size() == n) {
        const std::int64_t t = entry.row.capture_ms.value_or(0);
        const std::string c = fmt::format("{}-{}", t > 0 ? t : 0, entry.row.hash.text());
        page.cursor = qor_cbor::Bytes(c.begin(), c.end());
        return page;
      }
    }
    if (!got->next_cursor) return page;
    looked += got->items.size();
    // Stops a narrow day range from scanning the whole library in one request. The page returned
    // may then be short or even empty yet carry a cursor, so the missing cursor, not the item
    // count, marks the end.
    if (looked > kMaxRowsLooked) {
      page.cursor = qor_cbor::Bytes(got->next_cursor->begin(), got->next_cursor->end());
      return page;
    }
    q.cursor = *got->next_cursor;
  }
}

SourceResult<std::vector<AlbumItem>> LibrarySource::albums() const { return albums_->albums(); }

SourceResult<std::optional<PhotoPage>> LibrarySource::album_photos(
    const std::string& album, const std::optional<qor_cbor::Bytes>& cursor,
    std::uint64_t page_size) const {
  auto list = albums_->album_photos(album);
  // An unknown album is an empty optional, not an error; the request handler answers it with
  // not_found.
  if (!list) return std::optional<PhotoPage>{};
  std::uint64_t start = 0;
  if (cursor) {
    const auto pos = album_position(*cursor);
    // A position equal to the list size is accepted and gives an empty page without a cursor; only
    // one past it is refused.
    if (!pos || *pos > list->size()) {
      return std::unexpected(SourceError::bad_request("album cursor"));
    }
    start = *pos;
  }
  const std::uint64_t len = list->size();
  // Adds without overflow. With start 5 and a page size of the largest 64-bit value, the plain sum
  // would wrap to 4 and end before start; here stop is held at the maximum instead.
  const std::uint64_t stop = start > std::numeric_limits<std::uint64_t>::max() - page_size
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : start + page_size;
  const std::uint64_t end = std::min(len, stop);
  std::vector<Hash32> hashes;
  // The album's mark is kept by hash, so matching it to the items does not depend on the library
  // returning them in the order asked or returning all of them.
  std::map<Hash32, bool> marks;
  for (std::uint64_t i = start; i < end; ++i) {
    hashes.push_back((*list)[i].first);
    marks[(*list)[i].first] = (*list)[i].second;
  }
  PhotoPage page;
  if (!hashes.empty()) {
    auto items = library_.photo_items(hashes);
    if (!items) return std::unexpected(source_error(items.error()));
    const bool viewer = library_.viewer();
    for (const auto& entry : *items) {
      // Deleted photos are dropped after the slice is cut, so a page can hold fewer items than
      // asked. The cursor counts places in the album list, not items returned, and stays right
      // regardless.
      if (entry.row.status == kStatusDeletedHere) continue;
      page.items.push_back(item(entry, viewer, marks[entry.row.hash]));
    }
  }
  // With 5 photos, start 2 and page size 2, stop is 4 and the cursor says 4. The next call has
  // stop 6 and end 5, so no cursor is set and the asker knows it is done.
  if (stop < len) page.cursor = album_cursor(end);
  return std::optional<PhotoPage>(std::move(page));
}

SourceResult<std::optional<PhotoInfo>> LibrarySource::photo_info(const Hash32& hash) const {
  auto details = library_.photo(hash);
  if (!details) return std::unexpected(source_error(details.error()));
  if (!*details || (*details)->row.status == kStatusDeletedHere) {
    return std::optional<PhotoInfo>{};
  }
  const auto& d = **details;
  const bool viewer = library_.viewer();
  // On a Viewer, a known local path also counts as having the original, even when the row's status
  // is not kStatusHere.
  const bool here = d.row.status == kStatusHere || (viewer && d.path.has_value());
  PhotoInfo info;
  info.item = item_of(d.row, d.previews, here, viewer, false);
  info.albums = albums_->albums_of(hash);
  info.file_name = d.file_name;
  return std::optional<PhotoInfo>(std::move(info));
}

// Resolves a hash and kind to a file on disk. NoPhoto means the photo is unknown or deleted here,
// NotHere means the photo is known but this form of it cannot be given, and an error is kept for
// failed library calls.
SourceResult<BlobLookup> LibrarySource::blob(const Hash32& hash, std::uint64_t kind) const {
  auto details = library_.photo(hash);
  if (!details) return std::unexpected(source_error(details.error()));
  if (!*details || (*details)->row.status == kStatusDeletedHere) return BlobLookup{NoPhoto{}};
  const auto& row = (*details)->row;
  const bool viewer = library_.viewer();
  switch (kind) {
    case fetch_msg::blob_kind::small_preview: {
      auto p = library_.preview_file(hash, 320);
      if (!p) return BlobLookup{NotHere{}};
      return BlobLookup{BlobFile{*p, std::string("image/jpeg"), std::nullopt}};
    }
    case fetch_msg::blob_kind::large_preview: {
      if (auto p = library_.preview_file(hash, 1600)) {
        return BlobLookup{BlobFile{*p, std::string("image/jpeg"), std::nullopt}};
      }
      // Only a Viewer goes on to make the missing preview, which happens inside this call, so the
      // first request for it takes longer than a plain lookup.
      if (!viewer) return BlobLookup{NotHere{}};
      auto made = library_.make_large_preview(hash);
      // made has two layers: an error when making it failed, and an empty value when there is
      // nothing to make it from now. Both are logged and answered as NotHere, so the asker gets a
      // normal reply instead of a storage error.
      if (!made || !*made) {
        const std::string why =
            made ? std::string("it cannot be made now") : made.error().message();
        qor_applog::info(kLog, "the Viewer could not make a 1600 px preview",
                         {qor_applog::text("error", why)});
        return BlobLookup{NotHere{}};
      }
      return BlobLookup{BlobFile{**made, std::string("image/jpeg"), std::nullopt}};
    }
    case fetch_msg::blob_kind::original: {
      auto path = viewer ? library_.local_original(hash) : library_.original_file(hash);
      if (!path) return std::unexpected(source_error(path.error()));
      if (!*path) return BlobLookup{NotHere{}};
      // The original carries the row's own type and size, while previews are given as JPEG with no
      // size stated.
      return BlobLookup{BlobFile{**path, row.mime, row.size}};
    }
    // A kind outside the three known ones is answered as NotHere, not as a malformed request.
    default: return BlobLookup{NotHere{}};
  }
}

SourceResult<std::optional<GlobeData>> LibrarySource::globe(
    const std::optional<PersonId>& person) const {
  return albums_->globe(person);
}

}  // namespace qor_transfer::fetch
