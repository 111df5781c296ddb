/*
 * Finds folders in the albums folder that are older than the index and named by no row, and takes
 * back those that hold nothing but links to known photos. Links the matching album wants become
 * its entries through new rows, and the others are removed as spares. A folder with any other
 * content is left whole, so its contents are checked in full before the first change. The rows
 * belong to the caller, whose later steps see the entries adopted here.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "qor/album/folders/sync.hpp"
#include "qor/library/index/file_rows.hpp"
#include "qor/library/index/index.hpp"
#include "qor/library/names/names.hpp"
#include "qor/text/utf8.hpp"
#include "try.hpp"

namespace qor_album::folders {

namespace fs = std::filesystem;

std::optional<std::int64_t> birth_ms_of(std::uint32_t stx_mask, std::int64_t tv_sec,
                                        std::uint32_t tv_nsec) {
  // statx can succeed without a birth time when the file system records none; only the mask tells,
  // so the time fields mean nothing without this bit.
  if ((stx_mask & STATX_BTIME) == 0) return std::nullopt;
  // Nanoseconds count forward from the second, also before 1970: -1 s and 750'000'000 ns give
  // -1000 + 750 = -250 ms.
  return tv_sec * 1000 + static_cast<std::int64_t>(tv_nsec / 1'000'000);
}

std::optional<std::int64_t> folder_birth_ms(const fs::path& folder) {
  struct statx stx {};
  // For a symbolic link the time is that of the link, not of its target.
  if (::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0)
    return std::nullopt;
  return birth_ms_of(stx.stx_mask, stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
}

namespace {

// Every name in the folder but "." and "..", whatever its encoding; none
// when the folder or any of its entries cannot be read.
std::optional<std::vector<std::string>> all_names(const fs::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return std::nullopt;
  std::vector<std::string> out;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // it has to be cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      // A partial list would hide entries and could make a mixed folder look as if it held links
      // only.
      if (errno != 0) return std::nullopt;
      return out;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
}

std::optional<struct stat> lstat_path(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// A birth time is compared as a signed number: one before 1970 is earlier
// than any index.
bool born_before(std::int64_t birth_ms, std::uint64_t index_ms) {
  // The sign is tested before the cast, because -1 as an unsigned number would be the largest
  // value and so later than any index.
  return birth_ms < 0 || static_cast<std::uint64_t>(birth_ms) < index_ms;
}

// A photo's hash and the library-relative path of its link.
using Found = std::vector<std::pair<Hash32, std::string>>;

class TakeBack {
 public:
  TakeBack(const Library& library, std::span<const AlbumFolder> albums,
           std::span<const std::string> wanted, std::span<LinkRows> rows_by_album,
           AlbumSync& report, const TakeBackSeams& seams)
      : lib_(library),
        root_(library.folder()),
        albums_(albums),
        wanted_(wanted),
        rows_(rows_by_album),
        report_(report),
        seams_(seams) {}

  Result<void> run(const KeepGoing& keep_going) {
    auto created =
        lib_.with_index([](qor_library::index::Index& ix) { return ix.meta("created_ms"); });
    if (!created) return std::unexpected(created.error());
    const auto index_ms = *created ? qor_library::index::parse_meta_u64(**created) : std::nullopt;
    // Without a readable creation time of the index no folder can be shown to be older, so nothing
    // is taken back.
    if (!index_ms) return {};
    for (std::size_t album = 0; album < wanted_.size() && album < albums_.size(); ++album) {
      // If two albums want the same name key, the first in the list becomes its owner.
      wanted_keys_.try_emplace(qor_library::names::name_key(wanted_[album]), album);
    }
    for (const std::string& folder : candidates(*index_ms)) {
      if (!keep_going()) {
        report_.stopped = true;
        return {};
      }
      QOR_TRY(take_back(folder));
    }
    return {};
  }

 private:
  fs::path on_disk(std::string_view rel_path) const { return root_ / rel_path; }

  // Lists the folders worth opening, in name order because readdir promises none. A candidate is a
  // real folder, not a symbolic link to one, has no rows under its name key and was born before
  // the index. An unknown birth time rules it out.
  std::vector<std::string> candidates(std::uint64_t index_ms) const {
    std::vector<std::string> out;
    const auto listed = all_names(on_disk(kAlbumsFolder));
    if (!listed) return out;
    std::set<std::string> used;
    for (const LinkRows& rows : rows_) {
      for (const AlbumLinkRow& row : rows)
        used.insert(qor_library::names::name_key(folder_of(row.rel_path)));
    }
    for (const std::string& name : *listed) {
      if (!qor_text::is_valid_utf8(name)) continue;
      std::string folder = album_path(name);
      const auto st = lstat_path(on_disk(folder));
      if (!st || !S_ISDIR(st->st_mode)) continue;
      if (used.contains(qor_library::names::name_key(folder))) continue;
      const auto birth =
          seams_.birth_ms ? seams_.birth_ms(on_disk(folder)) : folder_birth_ms(on_disk(folder));
      if (!birth || !born_before(*birth, index_ms)) continue;
      out.push_back(std::move(folder));
    }
    std::ranges::sort(out);
    return out;
  }

  // The folder's links when it holds nothing else; none leaves it alone.
  Result<std::optional<Found>> links_in(const std::string& folder) const {
    const auto listed = all_names(on_disk(folder));
    if (!listed) return std::nullopt;
    Found found;
    for (const std::string& name : *listed) {
      if (!qor_text::is_valid_utf8(name)) return std::nullopt;
      std::string rel = fmt::format("{}/{}", folder, name);
      const auto st = lstat_path(on_disk(rel));
      // Symbolic links, subfolders and files with a single link all rule the folder out. A count
      // of 1 means that this name is the file's only one, and removing it would lose the content.
      if (!st || !S_ISREG(st->st_mode) || st->st_nlink < 2) return std::nullopt;
      auto row =
          lib_.with_index([&](qor_library::index::Index& ix) { return ix.file_by_path(rel); });
      if (!row) return std::unexpected(row.error());
      if (!*row || !(*row)->hash) return std::nullopt;
      const Hash32 hash = *(*row)->hash;
      // The hash in the index may be out of date, so the file itself is checked against it as
      // well.
      auto real = is_original(lib_, rel, hash);
      if (!real) return std::unexpected(real.error());
      if (!*real) return std::nullopt;
      found.emplace_back(hash, std::move(rel));
    }
    // Sorted by hash, then path, so links to one photo stand together and the first path is
    // adopted. "a (2).jpg" comes before "a.jpg" because a space sorts before a dot.
    std::ranges::sort(found);
    return found;
  }

  Result<void> take_back(const std::string& folder) {
    auto found = links_in(folder);
    if (!found) return std::unexpected(found.error());
    // An empty folder has no links that show where it came from, so it stays and is not counted.
    if (!*found || (*found)->empty()) return {};
    ++report_.taken_back;
    const auto owner = wanted_keys_.find(qor_library::names::name_key(folder));
    // Without an owner both sets stay empty and the links in the folder are treated as spares.
    const std::optional<std::size_t> album =
        owner == wanted_keys_.end() ? std::nullopt : std::optional(owner->second);
    std::set<Hash32> photos;
    std::set<Hash32> has_row;
    if (album) {
      photos.insert(albums_[*album].photos.begin(), albums_[*album].photos.end());
      for (const AlbumLinkRow& row : rows_[*album]) has_row.insert(row.hash);
    }
    for (const auto& [hash, rel] : **found) {
      // The insert comes last so that only photos of the album are marked. It fails when the album
      // already has a row for the photo or a link was adopted a moment ago, which makes this link
      // a spare.
      if (album && photos.contains(hash) && has_row.insert(hash).second) {
        AlbumLinkRow row{albums_[*album].id, hash, rel};
        QOR_TRY(lib_.with_index(
            [&](qor_library::index::Index& ix) { return ix.insert_album_link(row); }));
        rows_[*album].push_back(std::move(row));
        continue;
      }
      QOR_TRY(remove_spare(rel, hash));
    }
    // The folder goes only if nothing stayed in it; an adopted entry, a kept file or a failed
    // removal holds it in place.
    lib_.safe_fs().remove_empty_dir(on_disk(folder));
    return {};
  }

  // Only a plain second link goes: a file that stopped being the photo
  // since it was looked at, or became its last link, stays.
  Result<void> remove_spare(const std::string& rel, const Hash32& hash) {
    auto real = is_original(lib_, rel, hash);
    if (!real) return std::unexpected(real.error());
    const auto st = *real ? lstat_path(on_disk(rel)) : std::nullopt;
    if (!st || st->st_nlink < 2) {
      ++report_.kept;
      return {};
    }
    auto removed = seams_.remove_file ? seams_.remove_file(on_disk(rel))
                                      : lib_.safe_fs().remove_file(on_disk(rel));
    if (!removed) {
      // The file is still there, so its index row must stay too.
      report_.errors.push_back(fmt::format("{}: {}", rel, removed.error().message()));
      return {};
    }
    ++report_.unlinked;
    // The index agrees with the disk at once, not at the next scan.
    auto dropped = lib_.with_index([&](qor_library::index::Index& ix) -> Result<void> {
      auto row = ix.file_by_path(rel);
      if (!row) return std::unexpected(row.error());
      // The row is dropped only if it still has the hash of the removed link; a row with another
      // hash describes different content.
      if (!*row || (*row)->hash != hash) return {};
      return ix.delete_file((*row)->id);
    });
    if (!dropped) return std::unexpected(dropped.error());
    return {};
  }

  const Library& lib_;
  const fs::path root_;
  std::span<const AlbumFolder> albums_;
  std::span<const std::string> wanted_;
  // A view of the caller's rows, so an adopted entry is seen by the steps that follow.
  std::span<LinkRows> rows_;
  AlbumSync& report_;
  const TakeBackSeams& seams_;
  // Name key of a wanted folder to the index of its album.
  std::map<std::string, std::size_t> wanted_keys_;
};

}  // namespace

Result<void> take_back_old_folders(const Library& library, std::span<const AlbumFolder> albums,
                                   std::span<const std::string> wanted,
                                   std::span<LinkRows> rows_by_album, AlbumSync& report,
                                   const KeepGoing& keep_going, const TakeBackSeams& seams) {
  return TakeBack(library, albums, wanted, rows_by_album, report, seams).run(keep_going);
}

}  // namespace qor_album::folders
