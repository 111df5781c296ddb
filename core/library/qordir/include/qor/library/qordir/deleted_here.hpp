#pragma once
// The photos deleted on this computer, by content hash, so that a later
// copy of the same content is recognised and turned away. Loaded once when
// the library opens and held under the library's lock; only `load` and
// `save` touch the disk, and callers save after their changes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/files/safe_fs.hpp"
#include "qor/library/qordir/json_file.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::qordir {

using qor_record::ids::DeviceId;
using qor_record::ids::Hash32;

// One photo deleted here; its hash is the key it is held under.
struct DeletedPhoto {
  std::uint64_t size = 0;
  // The file's path as the delete recorded it.
  std::string path;
  std::uint64_t decided_ms = 0;
  // The text form of the device the photo came from, when known.
  std::optional<std::string> source;

  bool operator==(const DeletedPhoto&) const = default;
};

// deleted-here.json as written: "v", then "photos" with each record's
// "hash" text first.
struct DeletedFile {
  struct Record {
    std::string hash;
    DeletedPhoto photo;
  };
  std::vector<Record> photos;
  // Top-level members a newer version wrote, kept as read and written back.
  nlohmann::json unknown{};

  // A missing "photos" is an empty list.
  static std::optional<DeletedFile> from_json(const nlohmann::json& value);
};

void to_json(nlohmann::ordered_json& out, const DeletedFile& file);

class DeletedHere {
 public:
  // A missing file is an empty list. Records whose hash does not parse are
  // dropped (and so left out of the next save); of two records with one
  // hash the later one counts.
  static Result<DeletedHere> load(const std::filesystem::path& path);
  // The records in ascending hash order. The list itself is not changed.
  Result<void> save(const std::filesystem::path& path, const qor_files::SafeFs& sfs) const;

  // Adds the record, or replaces the one held for that hash.
  void insert(const Hash32& hash, DeletedPhoto photo);
  std::optional<DeletedPhoto> remove(const Hash32& hash);
  bool contains(const Hash32& hash) const;
  // Whether some record has exactly this size (a cheap first test of an
  // offered file).
  bool has_size(std::uint64_t size) const;
  // Hashes of the records that came from one of these devices or from no
  // known device, ascending.
  std::vector<Hash32> not_kept_for(std::span<const DeviceId> devices) const;

  const std::map<Hash32, DeletedPhoto>& records() const { return records_; }

 private:
  std::map<Hash32, DeletedPhoto> records_;
  nlohmann::json unknown_;
};

}  // namespace qor_library::qordir
