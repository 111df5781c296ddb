/*
 * Compares the library's items with a drive index and works out the steps that bring the drive in
 * line, without touching the drive itself. Items are sorted, reduced to one per hash and given a
 * drive path; each is then matched by path and by hash to choose between leaving, moving, copying
 * and replacing. The trash list is built last because it must leave out files that a move or
 * replacement has already taken.
 */
#include "qor/roles/usb/plan.hpp"

#include <algorithm>

#include "qor/library/names/names.hpp"
#include "qor/library/replica/paths.hpp"
#include "qor/roles/usb/fs_rules.hpp"

namespace qor_roles::usb {

// Folders "2024" and "May" with file "a.jpg" give "2024/May/a.jpg"; without folders the file name
// stands alone. An empty result makes plan skip the item.
std::optional<std::string> drive_path(std::string_view library_path) {
  auto safe = qor_library::replica::safe_rel_path(library_path);
  if (!safe) return std::nullopt;
  std::string out;
  for (const auto& folder : safe->folders) {
    out += folder;
    out.push_back('/');
  }
  out += safe->file;
  return out;
}

// Lists the same steps the guard counts as changes, so plain new copies are left out. Sorting
// before the cut makes the sample the first n paths by name, whatever kind of step they belong to.
std::vector<std::string> Plan::change_paths(std::size_t n) const {
  std::vector<std::string> paths;
  for (const auto& t : trash) paths.push_back(t.path);
  for (const auto& m : moves) paths.push_back(m.to);
  for (const auto& c : copies) {
    if (c.replace) paths.push_back(c.drive_path);
  }
  std::ranges::sort(paths);
  if (paths.size() > n) paths.resize(n);
  return paths;
}

Plan plan(std::span<const ReplicaItem> items, const DriveIndex& index, std::string_view fs_name,
          const std::unordered_set<Hash32>& trash_hashes) {
  Plan out;
  const auto limit = max_file_bytes(fs_name);

  // Pointers into the caller's items, so sorting moves no item.
  std::vector<const ReplicaItem*> order;
  order.reserve(items.size());
  std::unordered_set<Hash32> library_hashes;
  library_hashes.reserve(items.size());
  for (const auto& item : items) {
    order.push_back(&item);
    library_hashes.insert(item.hash);
  }
  std::ranges::sort(order, [](const ReplicaItem* a, const ReplicaItem* b) {
    if (a->rel_path != b->rel_path) return a->rel_path < b->rel_path;
    // The hash breaks ties between equal paths, so the plan does not depend on the order of the
    // input.
    return a->hash.bytes < b->hash.bytes;
  });

  struct Wanted {
    const ReplicaItem* item;
    std::string path;
  };
  std::vector<Wanted> wanted;
  std::unordered_set<Hash32> seen;
  seen.reserve(items.size());
  for (const ReplicaItem* item : order) {
    // The first path in sorted order wins: the same photo at "a/1.jpg" and "b/1.jpg" is wanted
    // only at "a/1.jpg".
    if (!seen.insert(item->hash).second) continue;
    // A file of exactly the limit still fits, and no limit means no check.
    if (limit && item->size > *limit) {
      out.skips.push_back({item->hash, item->size, SkipReason::too_large});
      continue;
    }
    auto dp = drive_path(item->rel_path);
    if (!dp) {
      out.skips.push_back({item->hash, item->size, SkipReason::no_usable_path});
      continue;
    }
    wanted.push_back({item, std::move(*dp)});
  }

  // Gathered in full before the first decision, so that no move takes a file away from a path
  // another item wants.
  std::unordered_set<std::string> wanted_keys;
  wanted_keys.reserve(wanted.size());
  for (const auto& w : wanted) wanted_keys.insert(qor_library::names::name_key(w.path));
  std::unordered_set<std::string> claimed, used_sources;

  auto copy = [&](const Wanted& w, std::optional<DrivePathHash> replace) {
    out.copies.push_back({*w.item, w.path, std::move(replace)});
    out.copy_bytes += w.item->size;
  };

  for (const auto& w : wanted) {
    const Hash32& hash = w.item->hash;
    std::optional<DrivePathHash> existing;
    if (auto at = index.path_of_key(w.path)) {
      // Keeps the path as the index spells it, which can differ from the wanted spelling although
      // both have the same key.
      if (auto file = index.get(*at)) existing = DrivePathHash{*at, file->hash};
    }
    if (existing && existing->hash == hash) {
      ++out.unchanged;
      continue;
    }
    const auto source = index.path_of_hash(hash);
    // A file can be moved only if no item wants its present path and no earlier move has used it.
    const bool movable = source && !wanted_keys.contains(qor_library::names::name_key(*source)) &&
                         !used_sources.contains(*source);
    if (!existing) {
      if (movable) {
        used_sources.insert(*source);
        out.moves.push_back({*source, w.path, std::nullopt, hash});
      } else if (!source) {
        copy(w, std::nullopt);
      } else {
        // The photo is already on the drive but cannot be moved, so it stays where it is and is
        // not copied twice.
        ++out.unchanged;
      }
      continue;
    }
    // The file in the way is a photo the library still has, so it is not replaced.
    if (library_hashes.contains(existing->hash)) {
      if (source)
        ++out.unchanged;
      else
        copy(w, std::nullopt);
      continue;
    }
    // A file can be replaced only once; a second item aiming at the same place becomes a copy
    // without a replacement.
    if (!claimed.insert(existing->path).second) {
      copy(w, std::nullopt);
    } else if (movable) {
      used_sources.insert(*source);
      out.moves.push_back({*source, w.path, std::move(existing), hash});
    } else {
      copy(w, std::move(existing));
    }
  }

  if (!trash_hashes.empty()) {
    for (const auto& [path, file] : index.files()) {
      // A file the library lacks is not trashed for that alone; its hash must also be among those
      // asked for.
      if (!trash_hashes.contains(file.hash) || library_hashes.contains(file.hash)) continue;
      if (claimed.contains(path) || used_sources.contains(path)) continue;
      out.trash.push_back({path, file.hash, false});
    }
  }
  return out;
}

}  // namespace qor_roles::usb
