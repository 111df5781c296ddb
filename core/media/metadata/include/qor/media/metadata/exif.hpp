#pragma once
// Our EXIF reader: finds the TIFF structure that holds a photo's EXIF in
// its container and reads the fields of the primary image from it.
//
// Only IFD0 and the Exif and GPS IFDs it points to are read: the thumbnail
// IFD never is. Values are read when asked for, each from the source the
// structure was found in; offsets inside the structure count from its
// header, as the format has it. The reader is bounded for any input: every
// IFD is visited once, at most `max_entries` entries are taken from one,
// a value longer than `max_value_bytes` is passed over, and no count read
// from the file sizes an allocation.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qor/media/metadata/byte_source.hpp"

namespace qor_media::metadata::exif {

enum class Ifd : std::uint8_t { Primary = 0, Exif = 1, Gps = 2 };

namespace type {
inline constexpr std::uint16_t byte = 1;
inline constexpr std::uint16_t ascii = 2;
inline constexpr std::uint16_t short_ = 3;
inline constexpr std::uint16_t long_ = 4;
inline constexpr std::uint16_t rational = 5;
}  // namespace type

inline constexpr std::uint32_t max_entries = 1024;
inline constexpr std::uint64_t max_value_bytes = 65536;

struct Field {
  Ifd ifd = Ifd::Primary;
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint64_t offset = 0;  // of the value in the source
};

struct Rational {
  std::uint32_t num = 0;
  std::uint32_t den = 0;
};

class Tiff {
 public:
  // The structure whose header starts at `start` and which may use the
  // next `length` bytes of `src`. Nothing when the header or IFD0 cannot
  // be read. The source must outlive the result.
  static std::optional<Tiff> parse(ByteSource& src, std::uint64_t start, std::uint64_t length);
  // The same over a source the result keeps alive.
  static std::optional<Tiff> parse(std::shared_ptr<ByteSource> src, std::uint64_t start,
                                   std::uint64_t length);

  // Every field in reading order: IFD0's, each sub-IFD's where IFD0 points
  // to it.
  std::span<const Field> fields() const { return fields_; }
  const Field* find(Ifd ifd, std::uint16_t tag) const;

  // The NUL-separated texts of an ASCII field, as raw bytes (a final NUL
  // ends the last text, it does not start another); empty for any other
  // type or an unreadable value.
  std::vector<std::string> texts(const Field& f) const;

  // The i-th value of a BYTE, SHORT or LONG field.
  std::optional<std::uint32_t> unsigned_at(const Field& f, std::uint32_t i) const;

  // The i-th value of a RATIONAL field.
  std::optional<Rational> rational_at(const Field& f, std::uint32_t i) const;

 private:
  Tiff(ByteSource& src, std::uint64_t start, std::uint64_t length, bool little)
      : src_(&src), start_(start), length_(length), little_(little) {}

  bool read_ifd(std::uint64_t rel, Ifd ifd, std::vector<std::uint64_t>& visited, int depth);
  std::optional<std::uint32_t> u32_at(std::uint64_t abs) const;
  std::optional<std::uint16_t> u16_at(std::uint64_t abs) const;

  ByteSource* src_;
  std::shared_ptr<ByteSource> owned_;
  std::uint64_t start_;
  std::uint64_t length_;
  bool little_;
  std::vector<Field> fields_;
};

// The EXIF structure of a JPEG (APP1 "Exif"), PNG ("eXIf"), WebP ("EXIF"),
// HEIF or AVIF (the "Exif" item) or TIFF file, TIFF-based camera RAW files
// included, told apart by their first bytes.
std::optional<Tiff> find_exif(ByteSource& src);

}  // namespace qor_media::metadata::exif
