/*
 * Sorts card files into photo, video and raw by extension, splits their names into lower-case
 * parts, and reads the first bytes of a file through whichever storage holds it. The media kind
 * follows from the name alone: the extension is cut off, lowered and looked up in one table. The
 * content is not consulted for it.
 */
#include "qor/media/camera/storage.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace qor_media::camera {

namespace {

// Changes A to Z only and ignores the locale, so the bytes of a multi-byte UTF-8 character pass
// through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string opt_debug(const std::optional<std::string>& s) {
  return s ? fmt::format("Some(\"{}\")", *s) : std::string("None");
}

// The size must equal the number of rows. A size too large would leave rows with an empty
// extension, and then files without an extension would match as media. Extensions are written in
// lower case without the dot.
constexpr std::array<std::pair<std::string_view, CardMedia>, 43> kMedia{{
    {"jpg", CardMedia::Photo},  {"jpeg", CardMedia::Photo}, {"png", CardMedia::Photo},
    {"gif", CardMedia::Photo},  {"tif", CardMedia::Photo},  {"tiff", CardMedia::Photo},
    {"heic", CardMedia::Photo}, {"heif", CardMedia::Photo}, {"webp", CardMedia::Photo},
    {"mp4", CardMedia::Video},  {"m4v", CardMedia::Video},  {"mov", CardMedia::Video},
    {"3gp", CardMedia::Video},  {"3g2", CardMedia::Video},  {"avi", CardMedia::Video},
    {"mkv", CardMedia::Video},  {"mts", CardMedia::Video},  {"m2ts", CardMedia::Video},
    {"webm", CardMedia::Video}, {"dng", CardMedia::Raw},    {"cr2", CardMedia::Raw},
    {"cr3", CardMedia::Raw},    {"crw", CardMedia::Raw},    {"nef", CardMedia::Raw},
    {"nrw", CardMedia::Raw},    {"arw", CardMedia::Raw},    {"srf", CardMedia::Raw},
    {"sr2", CardMedia::Raw},    {"srw", CardMedia::Raw},    {"raf", CardMedia::Raw},
    {"orf", CardMedia::Raw},    {"rw2", CardMedia::Raw},    {"rwl", CardMedia::Raw},
    {"pef", CardMedia::Raw},    {"x3f", CardMedia::Raw},    {"3fr", CardMedia::Raw},
    {"iiq", CardMedia::Raw},    {"erf", CardMedia::Raw},    {"kdc", CardMedia::Raw},
    {"dcr", CardMedia::Raw},    {"mrw", CardMedia::Raw},    {"mos", CardMedia::Raw},
    {"raw", CardMedia::Raw},
}};

}  // namespace

std::string_view to_string(StorageKind kind) {
  return kind == StorageKind::Camera ? "Camera" : "Card";
}
std::ostream& operator<<(std::ostream& os, StorageKind kind) { return os << to_string(kind); }

std::string debug_text(const DeviceTags& tags) {
  return fmt::format("DeviceTags {{ make: {}, model: {}, serial: {} }}", opt_debug(tags.make),
                     opt_debug(tags.model), opt_debug(tags.serial));
}

// The match is exact, so the caller passes the extension already lowered, as ext() returns it.
std::optional<CardMedia> card_media_of(std::string_view ext) {
  for (const auto& [e, m] : kMedia) {
    if (e == ext) return m;
  }
  return std::nullopt;
}

// Like a path's extension: a name that is only a dot-prefixed word (".jpg")
// has no extension, and neither has "..".
std::string CardItem::ext() const {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return {};
  // A trailing dot, as in "a.", gives an empty extension.
  return lower(std::string_view(name).substr(dot + 1));
}

std::string CardItem::stem() const {
  if (name.empty() || name == "..") return {};
  // Only the last dot splits: "IMG.Tar.JPEG" gives "img.tar". A name whose only dot comes first,
  // like ".jpg", is kept whole.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return lower(name);
  return lower(std::string_view(name).substr(0, dot));
}

std::optional<CardMedia> CardItem::media() const { return card_media_of(ext()); }

std::optional<std::vector<std::uint8_t>> read_head(const CameraStorage& storage,
                                                   const CardItem& item) {
  auto reader = storage.open(item);
  if (!reader) return std::nullopt;
  std::vector<std::uint8_t> head(card_head_size);
  std::size_t filled = 0;
  // One read may return fewer bytes than asked for, so reading goes on until the buffer is full or
  // a read returns 0 at the end. An error midway gives no head at all, not a partial one.
  while (filled < head.size()) {
    auto n = (*reader)->read(std::span(head).subspan(filled));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    filled += *n;
  }
  // A file shorter than card_head_size yields just its own bytes, and an empty file yields an
  // empty vector rather than nullopt.
  head.resize(filled);
  return head;
}

}  // namespace qor_media::camera
