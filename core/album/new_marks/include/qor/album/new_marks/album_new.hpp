#pragma once
// This computer's memory of when albums first showed up here and whether
// they were opened here: the "New" mark and the Home screen's newest album.
// Albums are computed again and again and may come out under another id,
// so the marks follow an album to its new id: by the same trip, else by
// most of its photos. The memory is the file albums-made.cbor.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/files/safe_fs.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_album::new_marks {

// Fourteen days.
inline constexpr std::int64_t kNewForMs = 1'209'600'000;
// Sixty days: an album whose photos ended longer ago is never new.
inline constexpr std::int64_t kRecentPhotosMs = 5'184'000'000;
// A times file larger than this is no file of ours.
inline constexpr std::uintmax_t kMaxFileBytes = 64ull << 20;
inline constexpr std::string_view kFileName = "albums-made.cbor";

struct Entry {
  std::int64_t made_ms = 0;  // 0: known, never shown as new
  bool opened = false;

  bool operator==(const Entry&) const = default;
};

// One album of a list: its id and its photos in list order.
struct Part {
  std::string id;
  std::vector<qor_record::ids::Hash32> photos;
};

struct AlbumTimes {
  std::map<std::string, Entry> entries;  // by id, byte order
  std::uint64_t generation = 2;

  // Known, not opened, made at a time above 0, less than 14 days before
  // `now` (the difference saturating).
  bool is_new(std::string_view id, std::int64_t now_ms) const;
  // Gives the albums of `parts` that have no entry one: an earlier album's
  // when they are the same trip or hold most of its photos, else `now` (0
  // on a fresh start, and for cut parts of a first-generation file). True
  // when the times changed and must be saved. `cut` is aligned with
  // `parts`; missing flags count as false.
  bool take_in_parts(std::int64_t now_ms, bool fresh, std::span<const Part> parts,
                     std::span<const Part> previous, std::span<const bool> cut);

  // The file's bytes: deterministic, the same for the same contents.
  std::vector<std::uint8_t> to_cbor() const;
  // None for bytes that are no times file; single bad elements skipped.
  static std::optional<AlbumTimes> from_cbor(std::span<const std::uint8_t> bytes);

  bool operator==(const AlbumTimes&) const = default;
};

// `is_new`, and the album's photos ended less than 60 days before `now`
// (saturating): what the screens mark as new.
bool is_new_album(const AlbumTimes& times, std::string_view id, std::int64_t end_ms,
                  std::int64_t now_ms);

// A copy of the times and the clock's time (capped), taken together.
struct TimesNow {
  AlbumTimes times;
  std::int64_t now_ms = 0;
};

// The times file of one library.
class TimesFile {
 public:
  TimesFile(std::filesystem::path file, qor_files::SafeFs fs)
      : file_(std::move(file)), fs_(std::move(fs)) {}

  struct Loaded {
    AlbumTimes times;
    bool fresh = false;  // no file, or none of ours: start anew
  };
  // The error is the reason a file that is there could not be read; it is
  // logged as "albums-made.cbor could not be read".
  std::expected<Loaded, std::string> load() const;
  // Replaces the file; a failure is logged as "albums-made.cbor could not
  // be written" and answered false.
  bool save(const AlbumTimes& times) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  qor_files::SafeFs fs_;
};

}  // namespace qor_album::new_marks
