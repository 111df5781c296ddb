#pragma once
// What a file's first bytes say about it.
//
// `sniff` recognises the photo and video formats the library reads facts
// from; `judge_head` adds formats that are surely media or surely not
// (documents, archives, programs, databases, audio, plain text), and leaves
// the rest to the file name. Only the first 32 bytes are ever looked at.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace qor_media::metadata {

// The number of bytes `read_head` reads.
inline constexpr std::size_t head_size = 32;

// Content kinds recognised from a file's head, in the order of the table
// that maps them to MIME types and media kinds.
enum class Sniffed : std::uint8_t {
  Jpeg,
  Png,
  Gif,
  Webp,
  Tiff,  // also every TIFF-based camera RAW
  Heif,
  Avif,
  Mp4,
  QuickTime,
  ThreeGp,
  Cr3,
};

// The verdict on a head. The numbers are stored by callers; 255 stands for
// a file that could not be read.
enum class HeadJudgement : std::uint8_t {
  Media = 0,
  NotMedia = 1,
  Unsure = 2,
};

std::optional<Sniffed> sniff(std::span<const std::uint8_t> head);

HeadJudgement judge_head(std::span<const std::uint8_t> head);

// Reads up to `head_size` bytes of the file and judges them; nothing when
// the file cannot be opened or read, or is not a regular file.
std::optional<HeadJudgement> read_head(const std::filesystem::path& path);

// Whether a character may appear in a plain text file: tab, line feed and
// carriage return, and everything that is not a C0 or C1 control or DEL.
bool is_text_char(char32_t c);

}  // namespace qor_media::metadata
