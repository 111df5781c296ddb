#pragma once
// The sidecar of a part file: what the bytes are, who sends them, how
// large they are and with which hash, when the transfer first began and
// when it was last begun. It decides whether a part may be continued and
// how old it is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor/library/incoming/part_capture.hpp"

namespace qor_library::incoming {

// The only sidecar version this program reads and writes.
inline constexpr std::uint64_t kPartMetaVersion = 1;

// Members in the order of the keys in the file. Optional members without a
// value are left out of the file; a missing optional key and null both
// read as no value.
struct PartMeta {
  std::uint64_t v = kPartMetaVersion;
  std::string transfer;
  // "backup", "carry", "replica", "camera" or "view".
  std::string purpose;
  // Who sends the file, as a rule the sender's device ID text.
  std::string source;
  std::optional<std::string> source_item;
  std::optional<std::int64_t> source_modified_ms;
  std::optional<std::string> source_version;
  std::string file_name;
  std::uint64_t expected_size = 0;
  // 64 lower-case hex digits of the announced BLAKE3 hash.
  std::optional<std::string> expected_hash;
  // "original", "preview_1600" or "preview_320".
  std::string kind;
  std::optional<std::string> person;
  std::optional<PartCapture> capture;
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;

  // Whether an offer is for the same bytes as a stored sidecar, so that the
  // bytes already received may be kept. The name, person and capture facts
  // may be corrected by a sender without losing them.
  static bool same_item(const PartMeta& stored, const PartMeta& offered);

  // The members from a parsed object (keys of other records beside them are
  // ignored) or from an array of the values in key order. A missing "v"
  // reads as 1. None when a required member is missing or of the wrong kind.
  static std::optional<PartMeta> from_json(const nlohmann::json& value);

  friend bool operator==(const PartMeta&, const PartMeta&) = default;
};

// Offsets from UTC beyond these many minutes exist nowhere; a capture offset
// outside them reads as unknown.
inline constexpr std::int32_t kMaxOffsetMin = 14 * 60;

// Adds the members, in key order, to an object (which may already hold
// keys of its own record before them).
void write_fields(nlohmann::ordered_json& object, const PartMeta& meta);
void to_json(nlohmann::ordered_json& out, const PartMeta& meta);
void to_json(nlohmann::ordered_json& out, const PartCapture& capture);

// A sidecar file's text: JSON without a repeated key, with "v" present as a
// non-negative integer equal to 1, that reads as a `PartMeta`. None
// otherwise.
std::optional<PartMeta> read_sidecar(std::string_view text);

}  // namespace qor_library::incoming
