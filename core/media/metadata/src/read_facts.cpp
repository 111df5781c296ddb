/*
 * Decides what kind of media a file is and gathers its facts. The first bytes are sniffed, and
 * where they are recognised they outrank the file name; otherwise the extension decides. The
 * result then selects the reader that fills in dates, size and position. The public functions
 * differ only in where the bytes and the extension come from, and meet in one shared routine.
 */
#include <array>

#include "qor/media/metadata/bmff.hpp"
#include "qor/media/metadata/facts.hpp"
#include "qor/media/metadata/head.hpp"
#include "qor/media/metadata/listed.hpp"
#include "qor/text/utf8.hpp"

namespace qor_media::metadata {
namespace {

using namespace std::string_view_literals;

// The views point at string literals or at the static extension table, never at the caller's
// extension, so a Kind may outlive that string.
struct Kind {
  std::optional<std::string_view> mime;
  std::optional<std::string_view> ext;
  MediaKind media;
};

Kind by_content(Sniffed s, std::string_view ext) {
  switch (s) {
    case Sniffed::Jpeg: return {"image/jpeg"sv, "jpeg"sv, MediaKind::Photo};
    case Sniffed::Png: return {"image/png"sv, "png"sv, MediaKind::Photo};
    case Sniffed::Gif: return {"image/gif"sv, "gif"sv, MediaKind::Photo};
    case Sniffed::Webp: return {"image/webp"sv, "webp"sv, MediaKind::Photo};
    case Sniffed::Tiff:
      // Many RAW formats are TIFF inside, so here the extension has a say. "dng" is also in the
      // RAW table and must be tested first, or it would lose its MIME type.
      if (ext == "dng") return {"image/x-adobe-dng"sv, "dng"sv, MediaKind::Raw};
      if (const auto raw = raw_format(ext)) return {std::nullopt, *raw, MediaKind::Raw};
      return {"image/tiff"sv, "tiff"sv, MediaKind::Photo};
    case Sniffed::Heif: return {"image/heic"sv, "heic"sv, MediaKind::Photo};
    case Sniffed::Avif: return {"image/avif"sv, "avif"sv, MediaKind::Photo};
    case Sniffed::Mp4: return {"video/mp4"sv, "mp4"sv, MediaKind::Video};
    case Sniffed::QuickTime: return {"video/quicktime"sv, "mov"sv, MediaKind::Video};
    case Sniffed::ThreeGp: return {"video/3gpp"sv, "3gp"sv, MediaKind::Video};
    case Sniffed::Cr3: return {"image/x-canon-cr3"sv, "cr3"sv, MediaKind::Raw};
  }
  return {std::nullopt, std::nullopt, MediaKind::Photo};
}

// Expects a lower-case extension. Known video endings without a type here still count as video,
// and an unknown ending falls back to a photo with neither type nor extension.
Kind by_name(std::string_view ext) {
  if (const auto raw = raw_format(ext)) return {std::nullopt, *raw, MediaKind::Raw};
  const auto is = [ext](std::initializer_list<std::string_view> list) {
    for (const auto e : list) {
      if (e == ext) return true;
    }
    return false;
  };
  if (is({"qt", "mov"})) return {"video/quicktime"sv, "mov"sv, MediaKind::Video};
  if (is({"mp4", "m4v"})) return {"video/mp4"sv, "mp4"sv, MediaKind::Video};
  if (is({"3gp", "3g2"})) return {"video/3gpp"sv, "3gp"sv, MediaKind::Video};
  if (is({"mkv", "avi", "mts", "wmv", "webm", "m2ts"}))
    return {std::nullopt, std::nullopt, MediaKind::Video};
  if (is({"jpg", "jpe", "jpeg"})) return {"image/jpeg"sv, "jpeg"sv, MediaKind::Photo};
  if (is({"hif", "heic", "heif"})) return {"image/heic"sv, "heic"sv, MediaKind::Photo};
  return {std::nullopt, std::nullopt, MediaKind::Photo};
}

// The extension of a file name: after its last dot, none when the only dot
// is the first character.
std::string extension_of(const std::filesystem::path& name) {
  const std::string n = name.filename().string();
  const std::size_t dot = n.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return qor_text::to_valid_utf8(std::string_view(n).substr(dot + 1));
}

// `src` is none when the file could not be opened: the name alone decides.
FileFacts facts_of(ByteSource* src, std::string_view ext_text) {
  std::array<std::uint8_t, head_size> head{};
  std::size_t got = 0;
  if (src) {
    // Asks for no more than the file holds, so that a file shorter than head_size can still be
    // sniffed.
    got = static_cast<std::size_t>(std::min<std::uint64_t>(src->size(), head_size));
    // After a failed read the buffer is treated as empty, so stale or partial bytes are not
    // sniffed.
    if (!src->read(0, std::span(head).first(got))) got = 0;
  }
  const auto sniffed = sniff(std::span<const std::uint8_t>(head).first(got));
  std::string ext(ext_text);
  // The extension tables are lower case and compared exactly, so "NEF" must become "nef" first.
  // Only ASCII letters change.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

  const Kind kind = sniffed ? by_content(*sniffed, ext) : by_name(ext);
  FileFacts facts;
  facts.mime = kind.mime;
  facts.ext = kind.ext;
  facts.media = kind.media;
  // Without a source, the kind derived from the name is all there is.
  if (!src) return facts;

  if (!sniffed) {
    // A RAW file may have a head that sniff does not recognise; its extension is then enough to
    // try for EXIF data.
    if (raw_format(ext)) read_exif(*src, facts);
    return facts;
  }
  switch (*sniffed) {
    case Sniffed::Mp4:
    case Sniffed::QuickTime:
    case Sniffed::ThreeGp: read_movie(*src, facts); break;
    case Sniffed::Cr3: {
      // Only the first max_cr3_bytes are loaded, which bounds the memory used for a large file.
      const auto n = std::min<std::uint64_t>(src->size(), max_cr3_bytes);
      if (const auto bytes = Slice::load(*src, 0, n)) read_cr3(bytes->bytes(), facts);
      break;
    }
    default: read_exif(*src, facts); break;
  }
  // Runs after read_exif, so the size in the frame header replaces any set there. If no frame is
  // found, the fields stay as they were.
  if (*sniffed == Sniffed::Jpeg) {
    if (const auto size = jpeg_frame_size(*src)) {
      facts.width = size->first;
      facts.height = size->second;
    }
  }
  return facts;
}

}  // namespace

FileFacts read_facts_ext(const std::filesystem::path& path, std::string_view ext) {
  auto src = FileSource::open(path);
  // A file that cannot be opened is not an error: the null source leads to facts based on the
  // extension alone.
  return facts_of(src ? &*src : nullptr, ext);
}

// The path supplies only the extension here; it is not opened.
FileFacts read_facts(ByteSource& src, const std::filesystem::path& path) {
  return facts_of(&src, extension_of(path));
}

// For content stored under another name: with path "upload.tmp" and name "IMG_1.NEF" the bytes
// come from the former and the extension "NEF" from the latter.
FileFacts read_facts_named(const std::filesystem::path& path, std::string_view name) {
  return read_facts_ext(path, extension_of(std::filesystem::path(name)));
}

FileFacts read_facts(const std::filesystem::path& path) {
  return read_facts_ext(path, extension_of(path));
}

}  // namespace qor_media::metadata
