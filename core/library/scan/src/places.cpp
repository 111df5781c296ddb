/*
 * Works out where a stored relative path lies on disk and what its folder parts mean: its area,
 * whether it is in a phone's dated place, and which person and phone it belongs to. Apart from
 * building the disk path, the functions split the text at slashes and look the parts up in the
 * EffectiveFolders passed in, so an answer holds only for that set of folders. Nothing here
 * touches the disk.
 */
#include "qor/library/scan/places.hpp"

#include <string>
#include <vector>

#include "qor/library/names/names.hpp"

namespace qor_library::scan {
namespace {

// Empty parts are kept: "a//b" gives three parts and "" gives one. place_of depends on this exact
// count.
std::vector<std::string_view> split(std::string_view rel_path) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto slash = rel_path.find('/');
    parts.push_back(rel_path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    rel_path.remove_prefix(slash + 1);
  }
}

bool ascii_digits(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::filesystem::path disk_path(const std::filesystem::path& root,
                                const qor_library::index::FileRow& row) {
  // Joined as text: with operator/ a stored path starting with "/" would
  // replace the photo folder instead of naming a file in it.
  std::string relative =
      row.disk_name ? std::string(row.disk_name->begin(), row.disk_name->end()) : row.rel_path;
  std::string joined = root.native();
  if (!joined.empty() && !joined.ends_with('/')) joined += '/';
  while (relative.starts_with('/')) relative.erase(0, 1);
  return std::filesystem::path(joined + relative);
}

std::uint8_t area_of(std::string_view rel_path,
                     const qor_library::owners::EffectiveFolders& folders) {
  const auto slash = rel_path.find('/');
  if (slash == std::string_view::npos) return qor_library::index::file_area::kElsewhere;
  const std::string_view top = rel_path.substr(0, slash);
  static const std::string albums_key = qor_library::names::name_key("Albums");
  // Albums is tested before the person lookup, so it wins if a person's folder has the same key.
  if (qor_library::names::name_key(top) == albums_key)
    return qor_library::index::file_area::kAlbums;
  if (folders.person_by_folder(top)) return qor_library::index::file_area::kPersonFolder;
  return qor_library::index::file_area::kElsewhere;
}

// True means outside a phone's dated place. "Ann/Phone/2024/05/a.jpg" gives false when both
// folders are known; "Ann/Phone/2024/5/a.jpg" gives true, as the month part needs two digits.
bool place_of(std::string_view rel_path, const qor_library::owners::EffectiveFolders& folders) {
  const auto parts = split(rel_path);
  if (parts.size() != 5 || !ascii_digits(parts[2], 4) || !ascii_digits(parts[3], 2)) return true;
  const auto person = folders.person_by_folder(parts[0]);
  if (!person) return true;
  return !folders.phone_by_folder(*person, parts[1]).has_value();
}

std::pair<std::optional<qor_record::ids::PersonId>, std::optional<qor_record::ids::DeviceId>>
people_by_folders(std::string_view rel_path, const qor_library::owners::EffectiveFolders& folders) {
  const auto slash = rel_path.find('/');
  const auto person = folders.person_by_folder(rel_path.substr(0, slash));
  if (!person || slash == std::string_view::npos) return {person, std::nullopt};
  const std::string_view rest = rel_path.substr(slash + 1);
  const auto second = rest.find('/');
  // A last part is a file name, so it is not looked up as a phone.
  if (second == std::string_view::npos) return {person, std::nullopt};
  return {person, folders.phone_by_folder(*person, rest.substr(0, second))};
}

}  // namespace qor_library::scan
