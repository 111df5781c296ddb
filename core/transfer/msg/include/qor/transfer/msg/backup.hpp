#pragma once
// The messages of a phone's backup or carry session ("qor/backup/1"), as
// the receiving computer reads and writes them. Readers take a map whose
// type the caller has already looked at, check the keys in a fixed order
// and give the first fault; nothing of a map that fails is used. Writers
// put key 0 first and leave out optional fields without a value.
//
//   auto page = ManifestPage::from_map(map);        // Read<ManifestPage>
//   Map answer = ManifestAnswer{page->page, answers}.to_map();
//   Map notice = Stored{...}.to_map(kind::stored_backup);

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/transfer/msg/fields.hpp"

namespace qor_transfer::msg {

using qor_cbor::Map;

// Message types of the backup protocol.
namespace kind {
inline constexpr std::uint64_t session_start = 16;
inline constexpr std::uint64_t session_accept = 17;
inline constexpr std::uint64_t phone_stats = 18;
// Sent by phones; this computer accepts and ignores it.
inline constexpr std::uint64_t ignored_19 = 19;
inline constexpr std::uint64_t manifest_page = 20;
inline constexpr std::uint64_t manifest_answer = 21;
inline constexpr std::uint64_t hash_report = 22;
inline constexpr std::uint64_t file_header = 23;
inline constexpr std::uint64_t file_done = 24;
inline constexpr std::uint64_t stored_backup = 25;
inline constexpr std::uint64_t stored_carry = 26;
inline constexpr std::uint64_t file_refused = 27;
inline constexpr std::uint64_t session_end = 30;
inline constexpr std::uint64_t session_summary = 31;
inline constexpr std::uint64_t recheck = 34;
}  // namespace kind

// What a file stream or part file carries, alike for phones and computers.
namespace part_kind {
inline constexpr std::uint64_t original = 1;
inline constexpr std::uint64_t preview_1600 = 2;
inline constexpr std::uint64_t preview_320 = 3;
}  // namespace part_kind

// What a phone should do after a file was refused.
namespace retry {
inline constexpr std::uint64_t at_once = 1;  // the bytes did not match: send again
inline constexpr std::uint64_t later = 2;    // a passing failure
inline constexpr std::uint64_t never = 3;    // not taken here
}  // namespace retry

// The most items of one manifest page or hash report, and the number of
// file streams the computer receives at once.
inline constexpr std::size_t kMaxPageItems = 500;
inline constexpr std::uint64_t kFileStreams = 4;
// The most hashes of each list in one recheck message.
inline constexpr std::size_t kRecheckPerList = 10000;

inline constexpr std::size_t kMaxItemId = 256;
inline constexpr std::size_t kMaxFileName = 255;
inline constexpr std::size_t kMaxFormat = 32;
inline constexpr std::size_t kMaxLongText = 1024;

struct SessionStart {
  std::uint64_t version = 0;                    // key 1
  std::optional<std::uint64_t> expected_items;  // key 2
  std::optional<std::uint64_t> expected_bytes;  // key 3

  static Read<SessionStart> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const SessionStart&) const = default;
};

struct SessionAccept {
  static constexpr std::uint64_t backup = 1;
  static constexpr std::uint64_t carry = 2;

  std::uint64_t session_kind = backup;  // key 1
  std::optional<std::uint64_t> room;    // key 4: bytes above the disk reserve
  qor_record::ids::PersonId person;     // key 5
  std::uint64_t catalogue_epoch = 0;    // key 6

  // Keys 2 and 3 are the constants kFileStreams and kMaxPageItems.
  Map to_map() const;
  bool operator==(const SessionAccept&) const = default;
};

// One photo or video a phone offers.
struct ManifestItem {
  std::string item_id;                        // key 1, at most 256 bytes
  std::string file_name;                      // key 2, at most 255 bytes
  std::optional<std::uint64_t> size;          // key 3
  std::int64_t taken_ms = 0;                  // key 4, clamped to 2^63 - 1
  std::optional<std::int64_t> offset_min;     // key 5
  std::uint64_t field_6 = 0;                  // key 6, only checked
  std::string format;                         // key 7, at most 32 bytes
  bool flag_8 = false;                        // key 8, only checked
  std::uint64_t field_9 = 0;                  // key 9, only checked; absent reads 0
  std::optional<std::string> text_10;         // key 10, only checked
  std::uint64_t media = 0;                    // key 11: 1 a photo
  std::optional<Hash32> hash;                 // key 12
  std::int64_t source_modified_ms = 0;        // key 13
  std::optional<std::string> source_version;  // key 14
  std::optional<std::uint64_t> field_15;      // keys 15 to 18, only checked
  std::optional<std::uint64_t> field_16;
  std::optional<std::uint64_t> field_17;
  std::optional<std::uint64_t> field_18;

  static constexpr std::uint64_t media_photo = 1;

  // Keys 1 to 18 in order.
  static Read<ManifestItem> from_value(const Map& m);
  // A phone drop's sealed metadata: one deterministic CBOR map read by the
  // same rules; bytes that are not one valid value, or not a map, are
  // wrong_type of key 2.
  static Read<ManifestItem> from_sealed_metadata(std::span<const std::uint8_t> bytes);
  // The item's map (no key 0); key 9 only when not 0.
  Map to_value() const;
  bool operator==(const ManifestItem&) const = default;
};

struct ManifestPage {
  std::uint64_t page = 0;           // key 1
  std::vector<ManifestItem> items;  // key 2, at most 500
  bool last = false;                // key 3

  // Keys 2, 1, 3.
  static Read<ManifestPage> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const ManifestPage&) const = default;
};

enum class AnswerCode : std::uint64_t {
  send = 1,
  already_here = 2,
  hash_needed = 3,
  resume = 4,
  no_room = 5,
  too_large = 6,
  deleted_here = 7,
};

struct AnswerItem {
  std::string item_id;                 // key 1
  AnswerCode code = AnswerCode::send;  // key 2
  std::uint64_t offset = 0;            // key 3, written with resume only
  Hash32 held;                         // key 4, written with already_here only
  bool preview = false;                // key 5, written only when true

  // Key 6 follows from the code: disk_full with no_room, too_large with
  // too_large.
  Map to_value() const;
  bool operator==(const AnswerItem&) const = default;
};

struct ManifestAnswer {
  std::uint64_t page = 0;         // key 1; 0 answers a hash report
  std::vector<AnswerItem> items;  // key 2, in the order offered

  Map to_map() const;
  bool operator==(const ManifestAnswer&) const = default;
};

struct HashReportItem {
  std::string item_id;     // key 1
  Hash32 hash;             // key 2
  std::uint64_t size = 0;  // key 3

  static Read<HashReportItem> from_value(const Map& m);
  Map to_value() const;
  bool operator==(const HashReportItem&) const = default;
};

struct HashReport {
  std::vector<HashReportItem> items;  // key 1, at most 500

  static Read<HashReport> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const HashReport&) const = default;
};

// The first frame of a file stream; size - offset raw bytes follow.
struct FileHeader {
  std::string item_id;               // key 1
  std::uint64_t part = 0;            // key 2: a part_kind
  std::uint64_t offset = 0;          // key 3
  std::uint64_t size = 0;            // key 4: the whole file
  std::optional<Hash32> photo_hash;  // key 5: for a preview, its photo

  static Read<FileHeader> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const FileHeader&) const = default;
};

struct FileDone {
  std::string item_id;     // key 1
  std::uint64_t part = 0;  // key 2
  Hash32 hash;             // key 3: BLAKE3 of the whole file
  std::uint64_t size = 0;  // key 4

  static Read<FileDone> from_map(const Map& m);
  Map to_map() const;
  bool operator==(const FileDone&) const = default;
};

struct Stored {
  std::string item_id;        // key 1
  std::uint64_t part = 0;     // key 2
  Hash32 hash;                // key 3
  bool already_held = false;  // key 4, written only when true
  std::uint64_t sent_ms = 0;  // key 5: the wall clock when sent

  // `type` is kind::stored_backup or kind::stored_carry.
  Map to_map(std::uint64_t type) const;
  bool operator==(const Stored&) const = default;
};

struct FileRefused {
  std::string item_id;       // key 1
  std::uint64_t part = 0;    // key 2
  std::uint64_t code = 0;    // key 3: the wire error code's number
  std::uint64_t advice = 0;  // key 4: a retry value

  Map to_map() const;
  bool operator==(const FileRefused&) const = default;
};

struct SessionEnd {
  std::optional<std::uint64_t> field_1;  // key 1
  std::uint64_t field_2 = 0;             // keys 2 to 4
  std::uint64_t field_3 = 0;
  std::uint64_t field_4 = 0;
  std::optional<std::uint64_t> field_5;  // key 5

  // Keys 1 to 5.
  static Read<SessionEnd> from_map(const Map& m);
  Map to_map() const;
  // The phone says it offered everything: neither key 1 nor key 5.
  bool complete() const { return !field_1 && !field_5; }
  bool operator==(const SessionEnd&) const = default;
};

struct SessionSummary {
  std::uint64_t photos = 0;  // key 1
  std::uint64_t now_ms = 0;  // key 2

  Map to_map() const;
  bool operator==(const SessionSummary&) const = default;
};

// Photos a phone should send again and photos deleted here; each list at
// most kRecheckPerList per message.
struct Recheck {
  std::vector<Hash32> missing;  // key 1, always written
  std::vector<Hash32> deleted;  // key 2, always written
  bool more = false;            // key 3, written only when true

  Map to_map() const;
  bool operator==(const Recheck&) const = default;
};

}  // namespace qor_transfer::msg
