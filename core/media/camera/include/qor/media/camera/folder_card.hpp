#pragma once
// A camera or card mounted as a folder with a DCIM folder in it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qor/media/camera/storage.hpp"

namespace qor_media::camera {

// The DCIM folder of `folder` ("dcim" in any ASCII case, a folder itself and
// not a link to one); nothing when the folder cannot be read or has none.
std::optional<std::filesystem::path> dcim_dir(const std::filesystem::path& folder);

// One entry of a folder, in directory order, with its own metadata (links
// are not followed).
struct FolderEntry {
  std::string raw_name;  // bytes as on disk
  enum class Type : unsigned char { File, Folder, Other, Unknown } type = Type::Unknown;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ms;
};
using FolderReader = std::function<std::expected<std::vector<FolderEntry>, CameraError>(
    const std::filesystem::path&)>;
// The system's listing.
std::expected<std::vector<FolderEntry>, CameraError> read_folder(
    const std::filesystem::path& folder);

// Modification time in milliseconds, saturating; negative before the epoch.
std::int64_t time_ms(std::int64_t secs, std::int64_t nanos);

class FolderCard final : public CameraStorage {
 public:
  // Items more than this many folders below DCIM are not listed.
  static constexpr int max_depth = 6;

  FolderCard(std::filesystem::path root, std::string connection, StorageKind kind);
  FolderCard with_tags(DeviceTags tags) &&;
  // Replaces how folders are read while listing (tests fail one this way).
  FolderCard with_folder_reader(FolderReader reader) &&;

  static bool has_dcim(const std::filesystem::path& folder) { return dcim_dir(folder).has_value(); }

  const std::filesystem::path& root() const { return root_; }

  std::string debug() const override;
  std::string connection() const override { return connection_; }
  StorageKind kind() const override { return kind_; }
  DeviceTags device_tags() const override { return tags_; }
  std::expected<std::vector<CardItem>, CameraError> list() const override;
  std::expected<std::unique_ptr<ItemReader>, CameraError> open(const CardItem& item) const override;
  bool is_present() const override { return has_dcim(root_); }

 private:
  std::expected<void, CameraError> walk(const std::filesystem::path& dir, const std::string& rel,
                                        int depth, std::vector<CardItem>& out) const;

  std::filesystem::path root_;
  std::string connection_;
  StorageKind kind_;
  DeviceTags tags_;
  FolderReader reader_;
};

}  // namespace qor_media::camera
