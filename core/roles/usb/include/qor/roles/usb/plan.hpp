#pragma once
// What a pass changes on a Mirror drive, worked out in memory before it
// touches the drive: the library's photos against the drive index. Every
// content is wanted once, at its library path; a copy is made only when the
// drive holds the content nowhere, a file leaves its place only by a move
// or into the day trash.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "qor/library/replica/item.hpp"
#include "qor/roles/usb/drive_index.hpp"

namespace qor_roles::usb {

using qor_library::replica::ReplicaItem;

// A drive file and the content the index holds for it.
struct DrivePathHash {
  std::string path;
  Hash32 hash;
  bool operator==(const DrivePathHash&) const = default;
};

struct CopyOp {
  ReplicaItem item;
  std::string drive_path;
  // The file at the drive path that the copy replaces.
  std::optional<DrivePathHash> replace;
  bool operator==(const CopyOp&) const = default;
};

struct MoveOp {
  std::string from;
  std::string to;
  // The file at `to`, to go into the trash first.
  std::optional<DrivePathHash> replaced;
  Hash32 hash;
  bool operator==(const MoveOp&) const = default;
};

struct TrashOp {
  std::string path;
  Hash32 hash;
  bool changed = false;
  bool operator==(const TrashOp&) const = default;
};

enum class SkipReason : std::uint8_t { too_large, no_usable_path };

struct Skip {
  Hash32 hash;
  std::uint64_t size = 0;
  SkipReason reason = SkipReason::no_usable_path;
  bool operator==(const Skip&) const = default;
};

struct Plan {
  std::vector<CopyOp> copies;
  std::vector<MoveOp> moves;
  std::vector<TrashOp> trash;
  std::vector<Skip> skips;
  std::uint64_t unchanged = 0;
  std::uint64_t copy_bytes = 0;

  // Up to n paths the plan changes (trash steps, move targets, replaced
  // copies), sorted by their bytes.
  std::vector<std::string> change_paths(std::size_t n) const;
};

// The drive path of a library path: cleaned part by part, "/" between;
// none for a file at the top of the library or a path that cannot be made
// safe.
std::optional<std::string> drive_path(std::string_view library_path);

// Cannot fail and touches no file. `trash_hashes`: contents to put into
// the trash wherever the drive holds them, unless the library still has
// them.
Plan plan(std::span<const ReplicaItem> items, const DriveIndex& index, std::string_view fs_name,
          const std::unordered_set<Hash32>& trash_hashes = {});

}  // namespace qor_roles::usb
