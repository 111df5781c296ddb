#pragma once
// ISO base media files (MP4, QuickTime, 3GP, HEIF, CR3): boxes, and the
// facts of a movie.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/media/metadata/byte_source.hpp"

namespace qor_media::metadata {

struct FileFacts;

// The largest "moov" box read; a larger one counts as none.
inline constexpr std::uint64_t max_moov_bytes = 64ull << 20;

struct Box {
  std::array<char, 4> type{};
  std::span<const std::uint8_t> payload;

  bool is(std::string_view t) const { return std::string_view(type.data(), 4) == t; }
};

// The boxes of one level, in order. The walk stops at a size below its
// header or a box that passes the end of `bytes`.
std::vector<Box> boxes(std::span<const std::uint8_t> bytes);

// The same walk in place, one box at a time: readers use it so that a
// level of millions of tiny boxes costs no list.
class BoxRange {
 public:
  class iterator {
   public:
    using value_type = Box;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(std::span<const std::uint8_t> rest) : rest_(rest) { advance(); }
    const Box& operator*() const { return box_; }
    const Box* operator->() const { return &box_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    bool operator==(std::default_sentinel_t) const { return done_; }

   private:
    void advance();
    std::span<const std::uint8_t> rest_;
    Box box_;
    bool done_ = false;
  };

  explicit BoxRange(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  iterator begin() const { return iterator(bytes_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::span<const std::uint8_t> bytes_;
};

inline BoxRange each_box(std::span<const std::uint8_t> bytes) { return BoxRange(bytes); }

// "+DD.D…" or "-DDD.D…" as 1e-7 degrees: seven fraction digits, more cut,
// fewer padded; nothing for any other text or an overflow.
std::optional<std::int64_t> decimal_e7(std::string_view text);

// An ISO 6709 point "+DD.D…+DDD.D…[+alt][/]" as (lat_e7, lon_e7); nothing
// when either part is unreadable or out of range.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_iso6709(std::string_view text);

// The movie facts (dates, size, duration, place) of the first "moov" box.
// Dates are always set, to QuickTime dates with whatever was found.
void read_movie(ByteSource& src, FileFacts& facts);

}  // namespace qor_media::metadata
