/*
 * Turns album names into folder names that do not clash, and builds and splits the relative paths
 * used for them. The other functions list the albums folder to tell which names are taken and
 * which parking names are in use or free. Nothing here writes to disk or keeps state between
 * calls, so an answer about the disk holds only until the folder next changes.
 */
#include "qor/album/folders/layout.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "qor/library/names/names.hpp"
#include "qor/text/utf8.hpp"

namespace qor_album::folders {

namespace fs = std::filesystem;

namespace {

// The names directly in a folder, without "." and ".."; none when it
// cannot be opened. Names that are not UTF-8 are left out.
std::optional<std::vector<std::string>> utf8_names(const fs::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return std::nullopt;
  std::vector<std::string> out;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!qor_text::is_valid_utf8(name)) continue;
    // The name points into the directory entry, which the next readdir may overwrite, so it is
    // copied here.
    out.emplace_back(name);
  }
  return out;
}

}  // namespace

// Names clash when their keys are equal, whatever their spelling: after "Trip", the album "trip"
// finds its key taken at number 1 and becomes "trip (2)". The result has one name per album in the
// same order, so it can be paired with the albums by index.
std::vector<std::string> folder_names(std::span<const AlbumFolder> albums) {
  std::vector<std::string> out;
  out.reserve(albums.size());
  std::set<std::string> taken;
  // Keys only join `taken`, so a number found taken for a base stays taken:
  // the next album with the same base starts where the last one stopped.
  std::map<std::string, std::uint32_t, std::less<>> next_number;
  for (const AlbumFolder& album : albums) {
    std::string base = qor_library::names::album_folder_name(album.name);
    std::uint32_t& n = next_number.try_emplace(base, 1).first->second;
    std::optional<std::string> chosen;
    for (; n <= qor_library::names::max_number; ++n) {
      std::string candidate =
          qor_library::names::with_suffix(base, n, qor_library::names::album_folder_units);
      std::string key = qor_library::names::name_key(candidate);
      if (taken.insert(std::move(key)).second) {
        chosen = std::move(candidate);
        ++n;
        break;
      }
    }
    // With the numbers used up the plain base is returned although another album has it, so the
    // result can hold duplicates.
    out.push_back(chosen ? std::move(*chosen) : std::move(base));
  }
  return out;
}

std::string_view folder_of(std::string_view rel_path) {
  const auto slash = rel_path.rfind('/');
  return slash == std::string_view::npos ? rel_path : rel_path.substr(0, slash);
}

std::string_view folder_of_name(std::string_view rel_path) {
  const auto slash = rel_path.rfind('/');
  return slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
}

std::string album_path(std::string_view name) { return fmt::format("{}/{}", kAlbumsFolder, name); }

std::set<std::string> names_in_albums(const fs::path& library_folder) {
  std::set<std::string> keys;
  auto listed = utf8_names(library_folder / kAlbumsFolder);
  if (!listed) return keys;
  for (const std::string& name : *listed) keys.insert(qor_library::names::name_key(name));
  return keys;
}

std::vector<std::string> waiting_folders(const fs::path& library_folder) {
  std::vector<std::string> out;
  auto listed = utf8_names(library_folder / kAlbumsFolder);
  if (!listed) return out;
  for (const std::string& name : *listed) {
    if (name.starts_with(kParkingPrefix)) out.push_back(album_path(name));
  }
  // This is byte order, not number order: a name ending in 10 comes before one ending in 2.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> waiting_name(const fs::path& library_folder) {
  for (std::uint32_t n = 1; n <= kParkingNames; ++n) {
    std::string rel = album_path(fmt::format("{}{}", kParkingPrefix, n));
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link also takes its name. When the
    // albums folder is missing, number 1 is free.
    if (::lstat((library_folder / rel).c_str(), &st) != 0) return rel;
  }
  return std::nullopt;
}

}  // namespace qor_album::folders
