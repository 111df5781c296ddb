/*
 * Brings the album folders on disk, the index rows and the list of albums into agreement in one
 * pass. The pass loads the link rows grouped by album, drops those of albums no longer listed,
 * moves folders to their wanted names and then removes and makes single entries. Its steps share
 * the rows and the report, and each relies on what the earlier ones left. A file system failure
 * becomes a line in the report and the pass goes on, while an index error ends it. The public
 * functions check that album folders are switched on and log the outcome.
 */
#include "qor/album/folders/sync.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "link_entry.hpp"
#include "qor/applog/event.hpp"
#include "qor/library/names/names.hpp"
#include "try.hpp"

namespace qor_album::folders {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "qor_index::albumdirs";
constexpr std::string_view kExists = "the folder exists already";

// Looks at the name itself, so a dangling symbolic link counts as something in the way.
bool something_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// True for "Albums/Trip", false for "Albums" itself and for "AlbumsOld/Trip": the character after
// the prefix must be the slash. The size test comes first so that this character exists.
bool under_albums(std::string_view rel_path) {
  return rel_path.size() > kAlbumsFolder.size() && rel_path.starts_with(kAlbumsFolder) &&
         rel_path[kAlbumsFolder.size()] == '/';
}

std::set<std::string> folders_of(const LinkRows& rows) {
  std::set<std::string> out;
  for (const AlbumLinkRow& row : rows) out.emplace(folder_of(row.rel_path));
  return out;
}

class Pass {
 public:
  Pass(const Library& library, std::span<const AlbumFolder> albums, const KeepGoing& keep_going,
       const TakeBackSeams& seams)
      : lib_(library),
        root_(library.folder()),
        sfs_(library.safe_fs()),
        albums_(albums),
        keep_going_(keep_going),
        seams_(seams),
        rows_(albums.size()),
        fallback_(albums.size()) {}

  // The order matters. Rows of gone albums go first, which frees their folder names. Folders left
  // parked are matched to rows before old folders are taken back and before the moves, which work
  // from the folder the rows name. Shared folders are split before the moves, since a move takes
  // the whole folder along. Single entries come last, when the folder names are settled. The
  // report is moved out, so a Pass can run only once.
  Result<AlbumSync> run() {
    QOR_TRY(gone_albums());
    wanted_folders();
    QOR_TRY(parked_by_an_earlier_pass());
    QOR_TRY(take_back_old_folders(
        lib_, albums_, wanted_, rows_, report_, [this] { return ask(); }, seams_));
    QOR_TRY(shared_folders());
    QOR_TRY(moves_to_wanted_names());
    QOR_TRY(parked_folders());
    QOR_TRY(entries());
    remove_emptied();
    return std::move(report_);
  }

 private:
  // The first refusal is remembered, so later steps stop too without asking the caller again.
  bool ask() {
    if (report_.stopped) return false;
    if (keep_going_()) return true;
    report_.stopped = true;
    return false;
  }

  fs::path on_disk(std::string_view rel_path) const { return root_ / rel_path; }
  std::string key_of(std::string_view rel_path) const {
    return qor_library::names::name_key(rel_path);
  }
  void fail(std::string_view rel_path, const IndexError& error) {
    report_.errors.push_back(fmt::format("{}: {}", rel_path, error.message()));
  }
  void taken_by_something(std::string_view folder) {
    report_.errors.push_back(fmt::format("{}: {}", folder, kExists));
  }

  // Moves the folder on disk; on success its file rows and the album's
  // rows follow. A failure is a report line and false.
  Result<bool> move(std::size_t album, const std::string& from, const std::string& to) {
    // The disk changes before the index. If an index step then fails, the rows still name the old
    // folder, and the next pass can find the entries in the new place through holds_link. A failed
    // rename has changed no row, so the album can go on using the old folder.
    if (auto moved = sfs_.rename_no_replace(on_disk(from), on_disk(to)); !moved) {
      fail(from, moved.error());
      return false;
    }
    QOR_TRY(
        lib_.with_index([&](qor_library::index::Index& ix) { return ix.move_folder(from, to); }));
    QOR_TRY(rows_follow(lib_, albums_[album].id, rows_[album], from, to));
    return true;
  }

  // Rows of albums not in the list: their entries go, then their folders
  // when empty.
  Result<void> gone_albums() {
    auto all = lib_.with_index([](qor_library::index::Index& ix) { return ix.album_links(); });
    if (!all) return std::unexpected(all.error());
    std::map<std::string, std::size_t, std::less<>> place;
    // If an id occurs twice in the list, its rows go to the first album that has it.
    for (std::size_t i = 0; i < albums_.size(); ++i) place.try_emplace(albums_[i].id, i);
    std::map<std::string, LinkRows, std::less<>> gone;
    for (AlbumLinkRow& row : *all) {
      if (auto it = place.find(row.album); it != place.end()) {
        rows_[it->second].push_back(std::move(row));
      } else {
        gone[row.album].push_back(std::move(row));
      }
    }
    for (const auto& [album, rows] : gone) {
      if (!ask()) break;
      for (const AlbumLinkRow& row : rows) {
        QOR_TRY(unlink(lib_, row, report_));
        emptied_.emplace(folder_of(row.rel_path));
      }
    }
    // Done now and not only at the end, because a remaining album may want the name of a folder
    // emptied here.
    remove_emptied();
    return {};
  }

  void wanted_folders() {
    for (std::string& name : folder_names(albums_)) wanted_.push_back(album_path(name));
  }

  // A pass that ended between the two halves of a move left a folder under
  // a parking name: it is found through the entries of an album whose
  // folder is gone.
  Result<void> parked_by_an_earlier_pass() {
    const std::vector<std::string> waiting = waiting_folders(root_);
    if (waiting.empty()) return {};
    // A parking folder that rows already name is not lost, so it must not be given to another
    // album.
    std::set<std::string> used;
    for (const LinkRows& rows : rows_) used.merge(folders_of(rows));
    for (std::size_t album = 0; album < albums_.size(); ++album) {
      // The loop runs over its own set of folder names, because rows_follow changes the rows they
      // came from.
      for (const std::string& folder : folders_of(rows_[album])) {
        if (something_at(on_disk(folder))) continue;
        for (const std::string& parked : waiting) {
          if (used.contains(parked)) continue;
          auto held = holds_link(lib_, rows_[album], folder, parked);
          if (!held) return std::unexpected(held.error());
          if (!*held) continue;
          QOR_TRY(lib_.with_index(
              [&](qor_library::index::Index& ix) { return ix.move_folder(folder, parked); }));
          QOR_TRY(rows_follow(lib_, albums_[album].id, rows_[album], folder, parked));
          // A parking folder is claimed once; the next missing folder has to match a different
          // one.
          used.insert(parked);
          break;
        }
      }
    }
    return {};
  }

  // One folder belongs to one album: where the rows of several share a
  // folder (by name key), the album with the most keeps it and the others'
  // entries there go, to be made again in their own folders.
  Result<void> shared_folders() {
    std::map<std::string, std::map<std::size_t, std::uint64_t>> counts;
    for (std::size_t album = 0; album < rows_.size(); ++album) {
      for (const AlbumLinkRow& row : rows_[album]) ++counts[key_of(folder_of(row.rel_path))][album];
    }
    for (const auto& [key, per_album] : counts) {
      if (per_album.size() < 2) continue;
      if (!ask()) break;
      // The map runs in album order and only a larger count replaces the keeper, so a tie goes to
      // the album listed first. With 3 rows for album 0 and 5 for album 2, album 2 keeps the
      // folder; with 3 each, album 0 does.
      std::size_t keeper = per_album.begin()->first;
      for (const auto& [album, count] : per_album) {
        if (count > per_album.at(keeper)) keeper = album;
      }
      for (const auto& [album, count] : per_album) {
        if (album == keeper) continue;
        LinkRows& rows = rows_[album];
        LinkRows kept;
        for (AlbumLinkRow& row : rows) {
          if (key_of(folder_of(row.rel_path)) == key) {
            QOR_TRY(unlink(lib_, row, report_));
          } else {
            kept.push_back(std::move(row));
          }
        }
        // The rows are replaced only after the loop. An index error inside it leaves them half
        // moved out, but that error ends the whole pass, so they are not read again.
        rows = std::move(kept);
      }
    }
    return {};
  }

  Result<void> moves_to_wanted_names() {
    // This shows who held which name before the moves began and is not updated by them. It is
    // consulted only when something is still found at a wanted name.
    auto held = holders(lib_, rows_);
    if (!held) return std::unexpected(held.error());
    for (std::size_t album = 0; album < albums_.size() && !report_.stopped; ++album) {
      std::set<std::string> folders = folders_of(rows_[album]);
      folders.erase(wanted_[album]);
      if (folders.empty()) continue;
      if (!ask()) break;
      for (const std::string& folder : folders) QOR_TRY(move_to_wanted(album, folder, *held));
    }
    return {};
  }

  Result<void> move_to_wanted(std::size_t album, const std::string& folder, const Holders& held) {
    const std::string& wanted = wanted_[album];
    const std::string wanted_key = key_of(wanted);
    // The rows may be out of date, so the disk is asked first whether the album's entries really
    // are in the folder the rows name. If they are not, the folder is not renamed.
    auto own = holds_link(lib_, rows_[album], folder, folder);
    if (!own) return std::unexpected(own.error());
    if (!*own) {
      // Moved to the wanted name by other means: only the rows follow.
      if (something_at(on_disk(folder))) return {};
      auto there = holds_link(lib_, rows_[album], folder, wanted);
      if (!there) return std::unexpected(there.error());
      if (*there) QOR_TRY(rows_follow(lib_, albums_[album].id, rows_[album], folder, wanted));
      return {};
    }
    // The keys are compared first for a change of spelling such as "Trip" to "trip": where the
    // file system ignores case, the wanted name would find this very folder and look taken.
    if (key_of(folder) == wanted_key || !something_at(on_disk(wanted))) {
      auto moved = move(album, folder, wanted);
      if (!moved) return std::unexpected(moved.error());
      if (*moved) {
        ++report_.renamed;
      } else {
        // The entries stay where they are, so new links of this album must go to the old folder in
        // this pass.
        fallback_[album] = folder;
      }
      return {};
    }
    const bool has_wanted = std::ranges::any_of(rows_[album], [&](const AlbumLinkRow& row) {
      return key_of(folder_of(row.rel_path)) == wanted_key;
    });
    if (has_wanted) {
      // The album's entries are in its wanted folder already: these are
      // spares.
      LinkRows kept;
      for (AlbumLinkRow& row : rows_[album]) {
        if (folder_of(row.rel_path) == folder) {
          QOR_TRY(unlink(lib_, row, report_));
        } else {
          kept.push_back(std::move(row));
        }
      }
      rows_[album] = std::move(kept);
      sfs_.remove_empty_dir(on_disk(folder));
      return {};
    }
    // A folder still parked from an earlier pass needs no second parking name; it just waits for
    // the other moves.
    if (folder_of_name(folder).starts_with(kParkingPrefix)) {
      parked_.emplace_back(album, folder);
      return {};
    }
    // Two albums that swap names need this. Album 0 moves from A to B and album 1 from B to A: A
    // is parked because album 1 holds B, then B moves to A, which is free by now, and
    // parked_folders moves the parked folder to B. Without the detour neither move could start.
    if (auto it = held.find(wanted_key); it != held.end() && it->second != album) {
      // Another album's folder has the name now and will move away later
      // in this pass: this one waits under a parking name meanwhile.
      const std::optional<std::string> parking = waiting_name(root_);
      if (!parking) {
        taken_by_something(wanted);
        fallback_[album] = folder;
        return {};
      }
      auto moved = move(album, folder, *parking);
      if (!moved) return std::unexpected(moved.error());
      if (*moved) {
        parked_.emplace_back(album, *parking);
      } else {
        fallback_[album] = folder;
      }
      return {};
    }
    taken_by_something(wanted);
    fallback_[album] = folder;
    return {};
  }

  // Runs when the direct moves are over, so the wanted names should be free by now. After a stop
  // the folders stay parked with their rows naming the parking folder, and the next pass moves
  // them from there.
  Result<void> parked_folders() {
    for (const auto& [album, parked] : parked_) {
      if (!ask()) break;
      const std::string& wanted = wanted_[album];
      std::string target = wanted;
      if (something_at(on_disk(wanted))) {
        taken_by_something(wanted);
        // Listed anew for each folder, since the move before it may have taken another name.
        const std::set<std::string> present = names_in_albums(root_);
        const auto free = qor_library::names::first_free(
            folder_of_name(wanted), qor_library::names::album_folder_units,
            [&](std::string_view name) {
              return !present.contains(qor_library::names::name_key(name));
            });
        // With no number free the folder keeps its parking name, and the album's links are made
        // there for now.
        if (!free) {
          fallback_[album] = parked;
          continue;
        }
        target = album_path(*free);
      }
      auto moved = move(album, parked, target);
      if (!moved) return std::unexpected(moved.error());
      if (!*moved) {
        fallback_[album] = parked;
      } else if (target == wanted) {
        // Counted only on reaching the wanted name: moving to a parking name or to a numbered
        // substitute is not a rename in the report.
        ++report_.renamed;
      } else {
        fallback_[album] = target;
      }
    }
    return {};
  }

  Result<void> entries() {
    // Asked again because the moves have changed the rows since the last time.
    auto held = holders(lib_, rows_);
    if (!held) return std::unexpected(held.error());
    for (std::size_t album = 0; album < albums_.size() && !report_.stopped; ++album) {
      if (!ask()) break;
      QOR_TRY(album_entries(album, *held));
    }
    return {};
  }

  Result<void> album_entries(std::size_t album, const Holders& held) {
    const AlbumFolder& wanted_album = albums_[album];
    const std::string folder = fallback_[album].value_or(wanted_[album]);
    // Another album still has its entries here, for instance because its own move failed. This
    // album is then left as it is for this pass, so that the entries of two albums do not mix in
    // one folder.
    if (auto it = held.find(key_of(folder)); it != held.end() && it->second != album) {
      taken_by_something(folder);
      return {};
    }
    const std::set<Hash32> in_album(wanted_album.photos.begin(), wanted_album.photos.end());
    std::set<Hash32> present;
    LinkRows kept;
    for (AlbumLinkRow& row : rows_[album]) {
      if (!in_album.contains(row.hash)) {
        QOR_TRY(unlink(lib_, row, report_));
        emptied_.emplace(folder_of(row.rel_path));
        continue;
      }
      auto real = is_original(lib_, row.rel_path, row.hash);
      if (!real) return std::unexpected(real.error());
      // A row stands for a good entry when its file is the photo itself or a copy that was
      // adopted; the second test is needed only if the first says no.
      bool entry = *real;
      if (!entry) {
        auto copy = is_adopted_copy(lib_, row.rel_path, row.hash);
        if (!copy) return std::unexpected(copy.error());
        entry = *copy;
      }
      if (entry) {
        present.insert(row.hash);
        kept.push_back(std::move(row));
        continue;
      }
      // The file at the row's place is not the photo (edited, replaced or
      // gone): it is left alone and the photo is linked again.
      QOR_TRY(lib_.with_index([&](qor_library::index::Index& ix) {
        return ix.delete_album_link(row.album, row.hash);
      }));
    }
    rows_[album] = std::move(kept);
    for (const Hash32& hash : wanted_album.photos) {
      // The insert fails for photos whose entry was kept above and for repeats in the album's
      // list, so a list of a, a, b with a present links only b.
      if (!present.insert(hash).second) continue;
      auto linked = detail::link_entry(lib_, wanted_album.id, folder, hash, report_);
      if (!linked) return std::unexpected(linked.error());
      // One line for a folder that cannot be made, not one per photo.
      if (*linked == detail::Linked::no_folder) break;
    }
    return {};
  }

  // Folders are only noted while entries go, because later links may fill them again. The check
  // keeps a row with an odd path from naming a folder outside the albums folder. Clearing the set
  // lets the two calls in a pass work on different folders.
  void remove_emptied() {
    for (const std::string& folder : emptied_) {
      if (under_albums(folder)) sfs_.remove_empty_dir(on_disk(folder));
    }
    emptied_.clear();
  }

  // The library, albums, callback and seams are borrowed, so a Pass must not outlive the call that
  // made it.
  const Library& lib_;
  const fs::path root_;
  const qor_files::SafeFs sfs_;
  std::span<const AlbumFolder> albums_;
  const KeepGoing& keep_going_;
  const TakeBackSeams& seams_;
  AlbumSync report_;
  // Indexed like albums_, as are wanted_ and fallback_. Steps that move or drop index rows change
  // these as well, but links made in album_entries are not added.
  std::vector<LinkRows> rows_;
  std::vector<std::string> wanted_;
  // The folder an album uses in this pass instead of its wanted one; none means the wanted one.
  std::vector<std::optional<std::string>> fallback_;
  std::vector<std::pair<std::size_t, std::string>> parked_;
  std::set<std::string> emptied_;
};

bool folders_kept(const Library& library) {
  return library.album_folders() == "hardlink" && library.settings().album_folders;
}

}  // namespace

Result<AlbumSync> sync_album_folders_while(const Library& library,
                                           std::span<const AlbumFolder> albums,
                                           const KeepGoing& keep_going,
                                           const TakeBackSeams& seams) {
  // When album folders are off nothing is touched or logged, and folders made earlier stay.
  if (!folders_kept(library)) return AlbumSync{};
  auto done = Pass(library, albums, keep_going, seams).run();
  if (!done) {
    // Only index errors arrive here. File system failures and an early stop count as a finished
    // pass and appear in the report.
    qor_applog::warn(kLog, "album folders could not be synced",
                     {qor_applog::text("error", done.error().message())});
    return done;
  }
  using qor_applog::num;
  qor_applog::info(
      kLog, "album folders",
      {num("linked", done->linked), num("unlinked", done->unlinked), num("renamed", done->renamed),
       num("kept", done->kept), num("taken_back", done->taken_back),
       num("failed", done->errors.size()), qor_applog::flag("stopped", done->stopped)});
  return done;
}

Result<AlbumSync> sync_album_folders(const Library& library, std::span<const AlbumFolder> albums) {
  return sync_album_folders_while(library, albums, [] { return true; });
}

}  // namespace qor_album::folders
