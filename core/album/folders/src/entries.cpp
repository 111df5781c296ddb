/*
 * Ties the album link rows in the index to the hard links on disk. Nearly every decision starts by
 * asking the index for the photo's original; identity, size and link count on disk are then judged
 * against that file. The ownership checks build on the identity check, and making and removing an
 * entry build on both. No lock or transaction spans a row change and its file change, so their
 * order matters: the row is written before the link is made, and the file goes before its row is
 * dropped.
 */
#include "qor/album/folders/entries.hpp"

#include <sys/stat.h>

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "link_entry.hpp"
#include "qor/files/hash.hpp"
#include "qor/files/platform.hpp"
#include "qor/library/index/file_rows.hpp"
#include "qor/library/names/names.hpp"
#include "qor/text/utf8.hpp"

namespace qor_album::folders {

namespace fs = std::filesystem;
namespace platform = qor_files::platform;

namespace {

fs::path on_disk(const Library& library, std::string_view rel_path) {
  // The path must not start with "/": joining an absolute path would replace the library folder
  // instead of extending it.
  return library.folder() / rel_path;
}

// Describes a symbolic link itself, so a dangling one still counts as something at that name. Any
// failure gives nullopt, not just a missing file.
std::optional<struct stat> lstat_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Inside the folder, not the folder itself.
bool is_inside(std::string_view rel_path, std::string_view folder) {
  // The size test keeps the index in bounds, and the "/" test keeps siblings apart:
  // "Albums/Trip2/a.jpg" starts with "Albums/Trip" but has "2" at that position.
  return rel_path.size() > folder.size() && rel_path.starts_with(folder) &&
         rel_path[folder.size()] == '/';
}

}  // namespace

Result<std::optional<std::string>> original(const Library& library, const Hash32& hash) {
  auto files =
      library.with_index([&](qor_library::index::Index& ix) { return ix.files_by_hash(hash); });
  if (!files) return std::unexpected(files.error());
  for (const qor_library::index::FileRow& row : *files) {
    // The state is what the index recorded; the disk is not asked here, so callers must still cope
    // with a file that has gone.
    if (row.area == qor_library::index::file_area::kPersonFolder &&
        row.state == qor_library::index::file_state::kPresent) {
      return std::optional<std::string>(row.rel_path);
    }
  }
  // No original is a normal answer, kept apart from an index error.
  return std::optional<std::string>();
}

Result<bool> is_original(const Library& library, std::string_view rel_path, const Hash32& hash) {
  auto found = original(library, hash);
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  const auto id_original = platform::file_id(on_disk(library, **found));
  const auto id_path = platform::file_id(on_disk(library, rel_path));
  // Both ids must exist before they are compared, since two empty optionals would compare equal
  // and make two unreadable paths the same file.
  return id_original && id_path && *id_original == *id_path;
}

bool is_equal_copy(const fs::path& library_folder, std::string_view original_rel,
                   std::string_view candidate_rel, const Hash32& hash, bool compare_bytes) {
  const fs::path candidate = library_folder / candidate_rel;
  const fs::path source = library_folder / original_rel;
  // The candidate is not followed, so a symbolic link is refused even when it points at equal
  // bytes. The original is followed by stat below.
  const auto candidate_st = lstat_of(candidate);
  if (!candidate_st || !S_ISREG(candidate_st->st_mode)) return false;
  struct stat source_st {};
  if (::stat(source.c_str(), &source_st) != 0 || source_st.st_size != candidate_st->st_size)
    return false;
  const auto candidate_id = platform::file_id(candidate);
  if (!candidate_id) return false;
  // A second link of the original is the same file, not a copy of it.
  if (const auto source_id = platform::file_id(source); source_id && *source_id == *candidate_id)
    return false;
  if (!compare_bytes) return true;
  const auto hashed = qor_files::hash_file(candidate);
  return hashed && hashed->hash == hash;
}

Result<bool> is_adopted_copy(const Library& library, std::string_view rel_path,
                             const Hash32& hash) {
  auto found = original(library, hash);
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  return is_equal_copy(library.folder(), **found, rel_path, hash, false);
}

Result<bool> holds_link(const Library& library, std::span<const AlbumLinkRow> rows,
                        std::string_view folder, std::string_view other) {
  for (const AlbumLinkRow& row : rows) {
    if (!is_inside(row.rel_path, folder)) continue;
    // The rest keeps its leading "/": with folder "Albums/Trip" (11 bytes) and other
    // "Albums/Rome", "Albums/Trip/a.jpg" gives "/a.jpg" and so "Albums/Rome/a.jpg".
    const std::string candidate =
        fmt::format("{}{}", other, std::string_view(row.rel_path).substr(folder.size()));
    auto real = is_original(library, candidate, row.hash);
    if (!real) return std::unexpected(real.error());
    if (*real) return true;
  }
  return false;
}

Result<Holders> holders(const Library& library, std::span<const LinkRows> rows_by_album) {
  Holders out;
  for (std::size_t album = 0; album < rows_by_album.size(); ++album) {
    // Many rows share a folder; the set has each one checked on disk once per album.
    std::set<std::string> folders;
    for (const AlbumLinkRow& row : rows_by_album[album]) folders.emplace(folder_of(row.rel_path));
    for (const std::string& folder : folders) {
      std::string key = qor_library::names::name_key(folder);
      // An earlier album already holds this key. A key is entered only after a real entry was
      // found, so an album with stale rows does not block a later one.
      if (out.contains(key)) continue;
      auto held = holds_link(library, rows_by_album[album], folder, folder);
      if (!held) return std::unexpected(held.error());
      if (*held) out.emplace(std::move(key), album);
    }
  }
  return out;
}

Result<void> rows_follow(const Library& library, std::string_view album, LinkRows& rows,
                         std::string_view folder, std::string_view to) {
  // The index moves first; if that fails, the rows in memory stay as they were and still match it.
  auto moved = library.with_index(
      [&](qor_library::index::Index& ix) { return ix.move_album_links(album, folder, to); });
  if (!moved) return std::unexpected(moved.error());
  for (AlbumLinkRow& row : rows) {
    if (is_inside(row.rel_path, folder)) {
      row.rel_path = fmt::format("{}{}", to, std::string_view(row.rel_path).substr(folder.size()));
    }
  }
  return {};
}

namespace detail {

Result<Linked> link_entry(const Library& library, std::string_view album, std::string_view folder,
                          const Hash32& hash, AlbumSync& report) {
  auto found = original(library, hash);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    ++report.no_original;
    return Linked::no_original;
  }
  const std::string& source = **found;
  const std::string source_name = qor_text::to_valid_utf8(folder_of_name(source));
  const qor_library::names::FileName base = qor_library::names::FileName::clean(source_name);
  const qor_files::SafeFs sfs = library.safe_fs();

  // Comes after the search for the original, so a photo without one leaves no empty folder behind.
  if (auto made = sfs.create_dir_all(on_disk(library, folder)); !made) {
    report.errors.push_back(fmt::format("{}: {}", folder, made.error().message()));
    return Linked::no_folder;
  }

  const auto insert = [&](const std::string& rel_path) {
    return library.with_index([&](qor_library::index::Index& ix) {
      return ix.insert_album_link(AlbumLinkRow{std::string(album), hash, rel_path});
    });
  };

  const std::string first = fmt::format("{}/{}", folder, base.text());
  // Must come before the loop, which would see the name as taken and make a second entry beside
  // the copy.
  if (is_equal_copy(library.folder(), source, first, hash, true)) {
    if (auto r = insert(first); !r) return std::unexpected(r.error());
    ++report.adopted;
    return Linked::adopted;
  }

  for (std::uint32_t n = 1; n <= qor_library::names::max_number; ++n) {
    const std::string candidate = fmt::format("{}/{}", folder, base.with_suffix(n));
    if (lstat_of(on_disk(library, candidate))) continue;
    // The row goes first: an entry on disk without its row would be taken
    // for a person's file by every later pass.
    if (auto r = insert(candidate); !r) return std::unexpected(r.error());
    // The name was free a moment ago but may be taken by now; the link call then reports
    // file_exists and the next number is tried.
    auto made = sfs.hard_link(on_disk(library, source), on_disk(library, candidate));
    if (made) {
      ++report.linked;
      return Linked::made;
    }
    if (made.error() != std::errc::file_exists) {
      // The link may be there although its folder could not be flushed:
      // without its row it would pass for a person's file forever.
      const auto id_source = platform::file_id(on_disk(library, source));
      // The identity test limits the removal to a link of this very original; whatever else sits
      // at the name stays.
      if (id_source && id_source == platform::file_id(on_disk(library, candidate))) {
        (void)sfs.remove_file(on_disk(library, candidate));
      }
    }
    // The row is found by album and photo, not by path, so it has to go before the next round
    // inserts one for another name.
    auto dropped = library.with_index(
        [&](qor_library::index::Index& ix) { return ix.delete_album_link(album, hash); });
    if (!dropped) return std::unexpected(dropped.error());
    if (made.error() == std::errc::file_exists) continue;
    report.errors.push_back(fmt::format("{}: {}", candidate, made.error().message()));
    return Linked::failed;
  }
  report.errors.push_back(fmt::format("{}/{}: no free name", folder, source_name));
  return Linked::no_free_name;
}

}  // namespace detail

Result<void> link(const Library& library, std::string_view album, std::string_view folder,
                  const Hash32& hash, AlbumSync& report) {
  auto linked = detail::link_entry(library, album, folder, hash, report);
  if (!linked) return std::unexpected(linked.error());
  return {};
}

Result<void> unlink(const Library& library, const AlbumLinkRow& row, AlbumSync& report) {
  const fs::path path = on_disk(library, row.rel_path);
  const auto drop_row = [&] {
    return library.with_index(
        [&](qor_library::index::Index& ix) { return ix.delete_album_link(row.album, row.hash); });
  };
  // With nothing found at the path only the row goes, and no counter changes.
  if (!lstat_of(path)) return drop_row();
  auto real = is_original(library, row.rel_path, row.hash);
  if (!real) return std::unexpected(real.error());
  // Read again just before the removal: the entry may have become the
  // photo's last link since the identity was compared.
  const auto st = *real ? lstat_of(path) : std::nullopt;
  // An empty st means the entry is not the original or vanished meanwhile. A count of 2, original
  // plus entry, leaves one link after the removal; a count of 1 would leave none.
  if (!st || st->st_nlink < 2) {
    ++report.kept;
    return drop_row();
  }
  // After a failed removal the row stays, so the entry is still known and can be tried again.
  if (auto removed = library.safe_fs().remove_file(path); !removed) {
    report.errors.push_back(fmt::format("{}: {}", row.rel_path, removed.error().message()));
    return {};
  }
  ++report.unlinked;
  // If this fails, the file is gone but its row remains; a later call finds nothing at the path
  // and drops the row then.
  return drop_row();
}

}  // namespace qor_album::folders
