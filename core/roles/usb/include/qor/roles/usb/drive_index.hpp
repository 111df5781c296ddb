#pragma once
// What the drive engine knows of the files of one Mirror folder: path,
// content hash, size and modification time of each photo file. Kept on the
// computer as "<drive id>.index.json"; it is a cache, and losing it costs
// only a full re-hash of the drive.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/files/safe_fs.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/roles/usb/error.hpp"

namespace qor_roles::usb {

using qor_record::ids::Hash32;

struct DriveFile {
  Hash32 hash;
  std::uint64_t size = 0;
  // ms since the epoch, as the file's stat gives it.
  std::int64_t modified = 0;

  bool operator==(const DriveFile&) const = default;
};

// Names at any depth that are never photos of the Mirror (compared in
// lower case).
bool is_skipped_name(std::string_view name);

class DriveIndex {
 public:
  using Files = std::map<std::string, DriveFile, std::less<>>;

  // Never fails: an absent or unreadable file gives an empty index; a row
  // whose hash is no hash text is left out; a path met twice keeps its
  // last row.
  static DriveIndex load(const std::filesystem::path& file);
  // The index from a document already parsed (the reading rule's value).
  static DriveIndex from_document(const nlohmann::json& value);
  Result<void> save(const std::filesystem::path& file, const qor_files::SafeFs& fs) const;
  nlohmann::ordered_json document() const;

  std::optional<DriveFile> get(std::string_view rel) const;
  // The smallest path (in byte order) that holds the content.
  std::optional<std::string> path_of_hash(const Hash32& hash) const;
  // The paths holding the content, in insertion order; empty when none.
  const std::vector<std::string>& paths_of_hash(const Hash32& hash) const;
  // The path last inserted whose name key equals the key of `rel`.
  std::optional<std::string> path_of_key(std::string_view rel) const;

  void insert(std::string rel, DriveFile file);
  std::optional<DriveFile> remove(std::string_view rel);

  const Files& files() const { return files_; }
  std::size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }

  // A fresh index of the Mirror folder at `root`, taking over the hash of
  // every file whose path, size and time the old index holds alike. The
  // walk follows no link. It ends with the index so far once `stop` is
  // set (checked before each entry), and with not_plugged_in when the root
  // is gone or is no longer on `device` (the st_dev the root had when the
  // pass began; none takes the root's device at the start).
  static std::expected<DriveIndex, MirrorError> scan(const std::filesystem::path& root,
                                                     const DriveIndex& old,
                                                     const std::atomic<bool>& stop,
                                                     std::optional<dev_t> device = std::nullopt);

  bool operator==(const DriveIndex& o) const { return files_ == o.files_; }

 private:
  Files files_;
  std::unordered_map<Hash32, std::vector<std::string>> by_hash_;
  std::unordered_map<std::string, std::string> by_key_;
};

}  // namespace qor_roles::usb
