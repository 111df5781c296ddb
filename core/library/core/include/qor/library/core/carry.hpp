#pragma once
// Photos a Viewer computer carries for the family's phones while the Photo
// home is out of reach: plain files in the hidden folder's "carry" folder,
// one folder per phone (named by its device ID text), each photo named by
// its content hash beside a JSON sidecar named by the same hash. The
// `Library` operations on them are in library.hpp; this is their data.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/library/incoming/part_capture.hpp"
#include "qor/library/incoming/part_meta.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::core::carry {

using qor_record::ids::DeviceId;
using qor_record::ids::Hash32;
using qor_record::ids::PersonId;

inline constexpr std::string_view kCarryLog = "qor_index::library::carry";

// The sidecar: the part file's sidecar the photo came with, flat, then
// "hash" and "carried_ms".
struct CarryJson {
  qor_library::incoming::PartMeta meta;
  Hash32 hash;
  std::uint64_t carried_ms = 0;

  // None for text that is not one object without repeated keys, whose
  // `PartMeta` keys do not read, whose "hash" is missing or not 64 hex
  // digits, or whose "carried_ms" (0 when missing) is not an unsigned
  // integer.
  static std::optional<CarryJson> read(std::string_view text);
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const CarryJson&, const CarryJson&) = default;
};

// One carried photo as read back.
struct CarriedPhoto {
  DeviceId device;  // from its folder's name, never from the sidecar
  Hash32 hash;
  std::filesystem::path path;
  std::string file_name;
  std::uint64_t size = 0;
  std::uint64_t carried_ms = 0;
  std::optional<PersonId> person;
  std::optional<qor_library::incoming::PartCapture> capture;

  friend bool operator==(const CarriedPhoto&, const CarriedPhoto&) = default;
};

struct CarryScan {
  // Sorted by `carried_ms`, then by the hash bytes.
  std::vector<CarriedPhoto> photos;
  // Files beside which no sidecar of their name lies.
  std::uint64_t unexplained_files = 0;
  // Files beside a sidecar of their name that does not list them.
  std::uint64_t wrong_size_files = 0;
};

struct CarryFreed {
  std::uint64_t freed = 0;
  std::uint64_t bytes = 0;
  std::uint64_t kept = 0;

  friend bool operator==(const CarryFreed&, const CarryFreed&) = default;
};

// What `carry_place` did.
struct CarryPlaced {
  Hash32 hash;
  std::uint64_t size = 0;
  bool already_carried = false;

  friend bool operator==(const CarryPlaced&, const CarryPlaced&) = default;
};

// A cheap fingerprint of a file: its size and modification time.
struct FileMark {
  std::uint64_t size = 0;
  // Seconds and nanoseconds.
  std::optional<std::pair<std::int64_t, std::int64_t>> modified;

  // None when the file's metadata cannot be read.
  static std::optional<FileMark> of(const std::filesystem::path& path);
  friend bool operator==(const FileMark&, const FileMark&) = default;
};

// The photo file's name: the hash's 64 hex digits and the name's
// extension in lower case when it is 1 to 16 ASCII letters or digits.
std::string carry_file_name(const Hash32& hash, std::string_view file_name);

// The one reader of sidecars: the photo beside it, when the sidecar reads
// and the photo's size is the sidecar's `expected_size`.
std::optional<CarriedPhoto> read_carried(const std::filesystem::path& sidecar,
                                         const DeviceId& device);

// "YYYY-MM-DDTHH:MM:SS.mmm" of `taken_ms` shifted by the offset, or none
// without `taken_ms`.
std::optional<std::string> capture_local(const qor_library::incoming::PartCapture& capture);

}  // namespace qor_library::core::carry
