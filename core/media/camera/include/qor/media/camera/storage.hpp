#pragma once
// A camera or memory card as the import sees it: a shared source that lists
// the media items under its DCIM folder and opens them for reading.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/media/camera/error.hpp"

namespace qor_media::camera {

enum class StorageKind : std::uint8_t { Camera = 0, Card = 1 };
std::string_view to_string(StorageKind kind);
std::ostream& operator<<(std::ostream& os, StorageKind kind);

// What a device says of itself.
struct DeviceTags {
  std::optional<std::string> make{};
  std::optional<std::string> model{};
  std::optional<std::string> serial{};
  friend bool operator==(const DeviceTags&, const DeviceTags&) = default;
};
std::string debug_text(const DeviceTags& tags);

enum class CardMedia : std::uint8_t { Photo, Video, Raw };

// The media kind of a lower-case extension, or none.
std::optional<CardMedia> card_media_of(std::string_view ext);

// One media file found under DCIM.
struct CardItem {
  std::optional<std::int64_t> modified_ms{};
  std::string path{};    // full path, invalid UTF-8 replaced
  std::string name{};    // file name, invalid UTF-8 replaced
  std::string folder{};  // "DCIM" or "DCIM/100CANON/…"
  std::uint64_t size = 0;
  // The full path as the system gave its bytes, for opening the item when
  // `path` had to be cleaned; empty when `path` is those bytes (or the
  // storage has no paths of its own).
  std::string raw_path{};

  // After the last dot of `name`, lower case; empty when there is none.
  std::string ext() const;
  // The name without its extension, lower case.
  std::string stem() const;
  std::optional<CardMedia> media() const;

  friend bool operator==(const CardItem&, const CardItem&) = default;
};

// A source of an item's bytes, read from its start. `read` gives the number
// of bytes placed in `buf` (0 at the end).
class ItemReader {
 public:
  virtual ~ItemReader() = default;
  virtual std::expected<std::size_t, CameraError> read(std::span<std::uint8_t> buf) = 0;
};

// Shared between the engine's threads: implementations are safe to use from
// several threads at once.
class CameraStorage {
 public:
  virtual ~CameraStorage() = default;
  virtual std::string debug() const = 0;
  virtual std::string connection() const = 0;
  virtual StorageKind kind() const = 0;
  virtual DeviceTags device_tags() const = 0;
  virtual std::expected<std::vector<CardItem>, CameraError> list() const = 0;
  virtual std::expected<std::unique_ptr<ItemReader>, CameraError> open(
      const CardItem& item) const = 0;
  virtual bool is_present() const = 0;
};

// The most `read_head` reads of an item.
inline constexpr std::size_t card_head_size = 4 * 1024 * 1024;

// The item's first bytes (at most `card_head_size`); nothing when it cannot
// be opened or read.
std::optional<std::vector<std::uint8_t>> read_head(const CameraStorage& storage,
                                                   const CardItem& item);

}  // namespace qor_media::camera
