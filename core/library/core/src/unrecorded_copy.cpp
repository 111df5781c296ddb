// Finding bytes that already lie where a received file would go, so that
// no second copy is written.

#include <sys/stat.h>

#include "inner.hpp"
#include "qor/applog/event.hpp"
#include "qor/files/hash.hpp"
#include "qor/library/core/delete_plan.hpp"
#include "qor/library/names/names.hpp"
#include "qor/library/scan/places.hpp"
#include "store_parts.hpp"

namespace qor_library::core {

namespace fs = std::filesystem;
namespace ix = qor_library::index;
using qor_record::ids::Hash32;

namespace {

// A regular file (links followed) of exactly `size` bytes whose content
// hashes to `hash`. The length is checked before anything is read.
bool holds_bytes(const fs::path& path, const Hash32& hash, std::uint64_t size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) != size) return false;
  auto hashed = qor_files::hash_file(path);
  return hashed && hashed->hash == hash && hashed->bytes == size;
}

// The first two "/"-separated segments: the person and device folders.
std::string_view owner_prefix(std::string_view rel_folder) {
  const std::size_t first = rel_folder.find('/');
  if (first == std::string_view::npos) return rel_folder;
  const std::size_t second = rel_folder.find('/', first + 1);
  return second == std::string_view::npos ? rel_folder : rel_folder.substr(0, second);
}

}  // namespace

std::optional<FoundCopy> Library::find_unrecorded_copy(
    const Hash32& hash, std::uint64_t size, const fs::path& folder, std::string_view rel_folder,
    const qor_library::names::FileName& name, std::optional<std::string_view> preferred) const {
  // A copy the index lists without a photo, under the same owner folders.
  const std::string_view prefix = owner_prefix(rel_folder);
  std::vector<ix::FileRow> rows;
  {
    auto guard = lock_index();
    if (auto read = guard->files_by_hash(hash)) rows = std::move(*read);
  }
  for (const auto& row : rows) {
    if (row.state != ix::file_state::kPresent || row.area != ix::file_area::kPersonFolder) continue;
    if (!prefix.empty() &&
        !(row.rel_path.size() > prefix.size() && row.rel_path.starts_with(prefix) &&
          row.rel_path[prefix.size()] == '/')) {
      continue;
    }
    const fs::path path = qor_library::scan::disk_path(inner_->config.photo_folder, row);
    if (!holds_bytes(path, hash, size)) continue;
    qor_applog::info(kLog,
                     "a file the index listed without a photo is taken in; no second copy is made");
    return FoundCopy{path, row.rel_path};
  }

  // A file in the destination that the index does not know as something
  // else. The numbered names end at the first one missing, which is nearly
  // always the first: each is made only when the one before it is there.
  std::optional<FoundCopy> found;
  // False once the look is over: a copy found, or a name that is free.
  const auto look_on = [&](const std::string& candidate, bool is_preferred) {
    const fs::path path = folder / candidate;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return is_preferred;
    const std::string rel_path = store_parts::join_rel(rel_folder, candidate);
    {
      auto guard = lock_index();
      auto known = guard->file_by_path(rel_path);
      if (known && *known && (*known)->hash && *(*known)->hash != hash) return true;
    }
    if (!holds_bytes(path, hash, size)) return true;
    qor_applog::info(kLog,
                     "a finished file the index did not know is taken in; no second copy is made");
    found = FoundCopy{path, rel_path};
    return false;
  };
  const std::string plain = name.with_suffix(1);
  if (preferred && *preferred != plain && !look_on(std::string(*preferred), true)) return found;
  for (std::uint32_t n = 1; n <= 9999; ++n) {
    const std::string candidate = n == 1 ? plain : name.with_suffix(n);
    if (n > 1 && candidate == plain) break;
    if (!look_on(candidate, false)) return found;
  }
  return std::nullopt;
}

}  // namespace qor_library::core
