#pragma once
// The record folder's own file steps. Every change goes through the shared
// file layer: whole files through its durable writer (a temporary file,
// synced and read back, then one rename and a sync of the folder), so a
// failed write never leaves a partial file where a good one was. Failures
// read as the step's word, ": " and the system's text ("write: No space
// left on device"), and keep the system's error so that a full disk can be
// told apart.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/files/safe_fs.hpp"
#include "qor/record/family/record/lost_branch.hpp"
#include "qor/record/family/store/error.hpp"
#include "qor/record/family/store/tag.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_record::store {

template <class T>
using Stored = std::expected<T, StorageError>;

using qor_files::SafeFs;

// "word: system text"
StorageError sys_failure(std::string_view word, int err);
// The file layer's failure as "word: system text"; one that is no system
// failure reads "word: " and the layer's own text.
StorageError fs_failure(std::string_view word, const qor_files::error::IndexError& e);

// The file layer of callers that bring none: the system's own, noting its
// changes on the system clock.
const SafeFs& default_safe_fs();

// A path inside a folder.
std::string join(std::string_view folder, std::string_view name);

// Creates the folder and its missing parents; "create folder".
Stored<void> create_folder(const SafeFs& fs, const std::string& path);

struct ListedFile {
  std::string path;
  std::string name;
};
// The regular files (links followed) of one folder whose names are valid
// UTF-8 and end with `ending`, in name order; "list".
Stored<std::vector<ListedFile>> list_files(const std::string& folder, std::string_view ending);

Stored<std::vector<std::uint8_t>> read_file(const std::string& path);

// Whether the path's metadata can be read.
bool exists(const std::string& path);
// Whether the path is a folder (links followed).
bool is_folder(const std::string& path);

// "delete"; a file already gone is no failure.
Stored<void> remove_file(const SafeFs& fs, const std::string& path);

// Writes through "PATH.tmp" and a durable rename; with `replace` false an
// existing target is left alone and the write fails with "the file exists
// already". Any failure before the rename reads "write: ...".
Stored<void> write_new_file(const SafeFs& fs, const std::string& path,
                            std::span<const std::uint8_t> bytes, bool replace);

// Renames to a name that must be free, then syncs the target's folder (a
// failure of that sync is ignored: the rename itself happened); "rename".
Stored<void> move_file(const SafeFs& fs, const std::string& from, const std::string& to);

// "DEVICE-SEQ-HASH8" of a place in a chain.
std::string place_name(const ids::DeviceId& device, std::uint64_t seq, const ids::Hash32& hash);
// DEVICE-SEQ-HASH8.log; HASH8 of the first entry, "00000000" without one.
std::string branch_file_name(const record::LostBranch& branch);
// folder/DEVICE-SEQ-HASH8.tag
std::string tag_file(std::string_view folder, const ids::DeviceId& device, const Tag& tag);

// A tag file: the device's 32 bytes, then the tag's wire form.
inline constexpr std::size_t kTagFileSize = 32 + Tag::kWireSize;
std::vector<std::uint8_t> tag_file_bytes(const ids::DeviceId& device, const Tag& tag);
// Nothing unless the bytes are a tag file.
std::optional<std::pair<ids::DeviceId, Tag>> read_tag_file(std::span<const std::uint8_t> bytes);

}  // namespace qor_record::store
