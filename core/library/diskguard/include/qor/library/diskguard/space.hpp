#pragma once
// Where the disk guard learns how full a volume is. The guard reads through
// this seam so that tests can play any volume size and fill level;
// `SystemSpace` asks the operating system.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace qor_library::diskguard {

// One reading of a volume: its size and the bytes this process may still
// write to it, both in bytes.
struct Space {
  std::uint64_t total = 0;
  std::uint64_t available = 0;

  bool operator==(const Space&) const = default;
};

class SpaceSource {
 public:
  virtual ~SpaceSource() = default;
  // A short text naming the source, for debug output.
  virtual std::string debug() const = 0;
  // The volume that holds `path`, or the system's error.
  virtual std::expected<Space, std::error_code> space(const std::filesystem::path& path) const = 0;
};

using SharedSpaceSource = std::shared_ptr<const SpaceSource>;

// statvfs(3): the total is the block count times the fragment size, the
// available bytes are the blocks free to unprivileged processes times the
// fragment size (what the root-only reserve of ext4 leaves), each product
// saturating at 2^64 - 1. A path holding a NUL byte is refused with
// `invalid_argument` rather than silently cut short.
class SystemSpace final : public SpaceSource {
 public:
  static SharedSpaceSource shared();
  std::string debug() const override { return "SystemSpace"; }
  std::expected<Space, std::error_code> space(const std::filesystem::path& path) const override;
};

}  // namespace qor_library::diskguard
