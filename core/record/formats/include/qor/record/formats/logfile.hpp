#pragma once
// Author log files: a 100-byte header, then the author's entries in sequence
// order, each behind its 4-byte big-endian length. A branch log (a kept
// losing branch of a chain) has the same layout and starts at a later seq.
// `scan` reads a file back with every check that lets the caller trust the
// entries it returns and tell exactly where and why it stopped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_record::logfile {

using ids::DeviceId;
using ids::FamilyId;
using ids::Hash32;

inline constexpr std::size_t kHeaderSize = 100;
inline constexpr std::array<std::uint8_t, 8> kMagic = {0x89, 'Q', 'O', 'R', 'L', 'G', 0x0D, 0x0A};
inline constexpr std::uint16_t kLogVersion = 1;
inline constexpr std::size_t kFrameLengthSize = 4;

struct LogHeader {
  std::uint16_t version = kLogVersion;
  std::uint16_t reserved = 0;  // written as 0, ignored when read
  FamilyId family{};
  DeviceId author{};
  std::uint64_t first_seq = 1;
  Hash32 prev{};  // the hash before the first entry; zero when first_seq is 1

  friend bool operator==(const LogHeader&, const LogHeader&) = default;

  std::array<std::uint8_t, kHeaderSize> encode() const;
};

// Why a header is not acceptable; the scan then returns no entries.
class HeaderRefusal {
 public:
  enum class Kind : std::uint8_t {
    too_short = 0,
    bad_magic = 1,
    wrong_family = 2,
    wrong_author = 3,
    unknown_version = 4,
    bad_start = 5,  // first_seq or prev not acceptable
  };

  explicit HeaderRefusal(Kind k, std::uint16_t version = 0) : kind_(k), version_(version) {}

  Kind kind() const { return kind_; }
  // The refusal's number, 0 to 5.
  std::uint8_t number() const { return static_cast<std::uint8_t>(kind_); }
  std::uint16_t version() const { return version_; }  // unknown_version
  std::string_view code() const;
  std::string message() const;

 private:
  Kind kind_;
  std::uint16_t version_;
};

enum class ScanEnd {
  clean,        // the file ends after the last frame
  torn_tail,    // an unfinished or zero-filled frame at the end
  bad_frame,    // a frame length of 0 or above the entry limit
  bad_entry,    // a frame whose entry fails a check (see `failed`)
  newer_entry,  // an entry written by a newer format version
};
std::string_view to_string(ScanEnd e);

struct ScannedLog {
  std::vector<entry::Entry> entries;
  ScanEnd end = ScanEnd::clean;
  std::optional<entry::Check> failed;    // for bad_entry
  std::uint64_t good_len = kHeaderSize;  // end of the last good frame
  std::uint64_t tail_len = 0;            // bytes after the good part, for a torn tail
  std::uint64_t next_seq = 1;            // saturating
  LogHeader header;
};

// Appends one frame (length, then the entry's bytes) to `out`, as the
// storage does when it extends a log.
void append_frame(std::vector<std::uint8_t>& out, const entry::Entry& e);

// The header followed by one frame per entry, in the given order. Checks
// nothing.
std::vector<std::uint8_t> encode_file(const LogHeader& header,
                                      std::span<const entry::Entry> entries);

// `branch`: false for an author log (first_seq 1, zero prev), true for a
// branch log (any first_seq from 1).
std::expected<ScannedLog, HeaderRefusal> scan(std::span<const std::uint8_t> bytes,
                                              const FamilyId& family, const DeviceId& author,
                                              bool branch);

}  // namespace qor_record::logfile
