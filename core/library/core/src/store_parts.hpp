#pragma once
// What both roads of a received file into the library share: the free
// name in the target folder, discarding the received file, and the one
// transaction that writes the stored file's rows.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "qor/clock/clock.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/incoming/incoming.hpp"
#include "qor/library/index/index.hpp"
#include "qor/library/names/names.hpp"
#include "qor/library/replica/item.hpp"
#include "qor/media/metadata/capture.hpp"
#include "qor/media/metadata/facts.hpp"

namespace qor_library::core {
class Library;
struct Inner;
}  // namespace qor_library::core

namespace qor_library::core::store_parts {

using qor_files::error::IndexError;
template <class T>
using Result = std::expected<T, IndexError>;

// The name keys of the entries of a folder; none when it cannot be listed.
std::unordered_set<std::string> taken_keys(const std::filesystem::path& folder);

// The name keys of the last few folders photos were placed in, kept while
// the folder's identity and change time are those seen right after our
// own placement: a backup places thousands of photos in one month folder,
// and listing the folder again for each of them made storing quadratic.
// The keys only steer the choice of a free name; the placement itself never
// replaces a file, and a name found taken joins the keys as before. A name
// another program adds within the same tick of the file system's clock as
// our placement goes unseen until the folder changes again: at worst a
// name then differs from another only by case, never a file replaced.
class TakenNames {
 public:
  // The folder's keys: those kept, when the folder is as it was left, else
  // a fresh listing. The folder's entry is taken out meanwhile, so that a
  // store beside it into the same folder lists for itself.
  std::unordered_set<std::string> take(const std::filesystem::path& folder);
  // After a placement into `folder` of the file named `placed`: the keys
  // with its own, kept with the folder's state as it is now.
  void give_back(const std::filesystem::path& folder, std::unordered_set<std::string> keys,
                 std::string_view placed);

  static constexpr std::size_t kFolders = 8;

 private:
  struct Entry {
    std::filesystem::path folder;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t mtime_ns = 0;
    std::unordered_set<std::string> keys;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;  // the most recent last
};

// A name tried once when its key is free, then the clean name and its
// numbered forms whose keys are free. Names found taken join the set.
class FreeNames final : public qor_files::NameSequence {
 public:
  FreeNames(qor_library::names::FileName name, std::optional<std::string> first,
            std::unordered_set<std::string>& taken);
  std::optional<std::string> next() override;
  void taken(std::string_view name) override;

 private:
  qor_library::names::FileName name_;
  std::optional<std::string> first_;
  std::unordered_set<std::string>& taken_;
};

// What the index and the deleted-here list say of the bytes being stored,
// read under the writer and then the list's lock.
struct KnownPhoto {
  std::optional<qor_library::index::PhotoRow> photo;
  bool listed_deleted = false;
};
Result<KnownPhoto> known_photo(const Library& library, Inner& in,
                               const qor_record::ids::Hash32& hash);

// Removes the part file, then its sidecar; the first failure is answered.
Result<void> discard(const qor_files::SafeFs& sfs, const qor_library::incoming::Finished& finished);

// The clock's wall time in ms, at most the largest int64.
std::int64_t wall_now(const qor_clock::SharedClock& clock);

// The root joined with each non-empty "/"-separated piece.
std::filesystem::path under(const std::filesystem::path& root, std::string_view rel_folder);

// The relative folder, "/" and the name; the name alone at the root.
std::string join_rel(std::string_view rel_folder, std::string_view name);

// "YYYY-MM-DDTHH:MM:SS.mmm".
std::string local_text(const qor_media::metadata::LocalTime& t);

// The photo row of a file entering the library, status "here".
qor_library::index::PhotoRow photo_row(const qor_record::ids::Hash32& hash, std::uint64_t size,
                                       const qor_media::metadata::FileFacts& facts,
                                       const qor_media::metadata::Capture& capture,
                                       std::string_view original_name, std::int64_t now_ms);

// The placed file's size and time; "read" fails with its path.
Result<qor_files::FileStat> placed_stat(const std::filesystem::path& path);

struct StoredRows {
  // Rows of the hash that no longer stand for a file, in id order.
  std::vector<qor_library::index::FileRow> drop;
  // The device form reuses a dropped row at the stored path.
  bool reuse_same_path = false;
  std::string rel_path;
  std::filesystem::path path;
  qor_files::FileStat stat;
  qor_record::ids::Hash32 hash;
  std::int64_t scan_gen = 0;
  std::int64_t now_ms = 0;
  // The photo only comes back: its status and open missing reports change.
  bool restored = false;
  qor_library::index::PhotoRow photo;
};

// One transaction; the caller holds the writer.
Result<void> write_rows(qor_library::index::Index& ix, const StoredRows& rows);
// The same writes inside a transaction the caller holds.
Result<void> write_rows_in(qor_library::index::Index& tx, const StoredRows& rows);

// A photo row as an item of a replica list, at that path and file time.
qor_library::replica::ReplicaItem replica_item(qor_library::index::PhotoRow&& row,
                                               std::string rel_path, std::int64_t mtime_ms,
                                               std::uint64_t previews);

}  // namespace qor_library::core::store_parts
