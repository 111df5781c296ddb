// Changes of the carry folder, each under the carry lock: a checked part
// file moved in, copies freed once the Photo home holds them, leftovers
// tidied.

#include <algorithm>
#include <limits>
#include <system_error>

#include "carry_dir.hpp"
#include "inner.hpp"
#include "qor/applog/event.hpp"
#include "qor/files/hash.hpp"
#include "qor/text/utf8.hpp"

namespace qor_library::core {

namespace {

namespace fs = std::filesystem;
using carry::kCarryLog;

constexpr std::string_view kReplaced =
    "a carried file was not the photo its name says; the checked copy replaces it";
constexpr std::string_view kNotHeld =
    "a carried file is not the photo the Photo home holds; it stays";

// Hashes the whole file on every call. A file that cannot be hashed counts as different, just like
// one with another hash or byte count.
bool same_content(const fs::path& path, const qor_record::ids::Hash32& hash, std::uint64_t size) {
  auto h = qor_files::hash_file(path);
  return h && h->hash == hash && h->bytes == size;
}

}  // namespace

// Ends in one of three ways: the sidecar already lists a good copy, a good copy lies under the
// target name, or the part file is moved in. The first two drop the part file and its meta file.
// The lock is held to the end, so no free or tidy sees a half-placed photo.
Result<carry::CarryPlaced> Library::carry_place(qor_library::incoming::Finished f) const {
  std::lock_guard lock(inner_->carry_lock);
  if (inner_->carry_closed.load()) return std::unexpected(IndexError(IndexError::CarryClosed{}));
  const qor_files::SafeFs files = safe_fs();
  const fs::path folder = inner_->paths.carry / f.device.text();
  const fs::path photo = folder / carry::carry_file_name(f.hash, f.meta.file_name);
  const fs::path sidecar = folder / (f.hash.text() + ".json");
  const std::uint64_t now = inner_->config.clock->wall_ms();
  // Clamps the clock's unsigned time to the largest signed 64-bit value.
  const carry::CarryJson json{
      f.meta, f.hash, std::min<std::uint64_t>(now, std::numeric_limits<std::int64_t>::max())};
  // The last value tells the caller that the photo was already carried; the return at the end
  // gives false for a fresh move.
  const carry::CarryPlaced carried{f.hash, f.size, true};

  // Part file first, then its meta file: if the first removal fails, the meta file stays beside
  // the part it describes.
  auto drop_part = [&]() -> Result<void> {
    if (auto r = files.remove_file(f.part_path); !r) return r;
    return files.remove_file(f.meta_path);
  };

  // The sidecar is named by the hash alone, while the photo's name also draws on the sent file
  // name. The copy it lists can therefore lie at another path than photo, so existing->path is the
  // one checked and removed here.
  if (auto existing = carry::read_carried(sidecar, f.device);
      existing && existing->hash == f.hash) {
    if (same_content(existing->path, f.hash, f.size)) {
      if (auto r = drop_part(); !r) return std::unexpected(r.error());
      return carried;
    }
    qor_applog::warn(kCarryLog, kReplaced);
    if (auto r = files.remove_file(existing->path); !r) return std::unexpected(r.error());
  }

  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as occupying the name,
  // which the no-replace rename below needs free.
  if (fs::exists(fs::symlink_status(photo, ec))) {
    if (same_content(photo, f.hash, f.size)) {
      // A sidecar that does not list this photo would hide it from every
      // listing, and the Photo home would never pull it.
      auto listed = carry::read_carried(sidecar, f.device);
      if (!listed || listed->hash != f.hash || listed->path != photo) {
        if (auto r = files.write_json(sidecar, json.to_json()); !r)
          return std::unexpected(r.error());
      }
      if (auto r = drop_part(); !r) return std::unexpected(r.error());
      return carried;
    }
    qor_applog::warn(kCarryLog, kReplaced);
    if (auto r = files.remove_file(photo); !r) return std::unexpected(r.error());
  }

  // The sidecar first: a sidecar without its photo is listed nowhere and
  // goes at the next tidy, while a photo without its sidecar would stay.
  if (auto r = files.create_dir_all(folder); !r) return std::unexpected(r.error());
  if (auto r = files.write_json(sidecar, json.to_json()); !r) return std::unexpected(r.error());
  if (inner_->config.seams.carry_sidecar_written) inner_->config.seams.carry_sidecar_written();
  // Never overwrites: if the name was taken since the check above, this fails and the part file
  // stays.
  if (auto r = files.rename_no_replace(f.part_path, photo); !r) return std::unexpected(r.error());
  if (auto r = files.remove_file(f.meta_path); !r) return std::unexpected(r.error());
  return carry::CarryPlaced{f.hash, f.size, false};
}

// Works in three passes: collect the copies under the lock, hash them without it, since hashing
// large files would hold up other carry work, then take the lock again and remove what is still
// unchanged. One hash can have a copy in several device folders, and each is judged alone.
carry::CarryFreed Library::carry_free(const qor_record::ids::Hash32& hash) const {
  struct Copy {
    fs::path sidecar;
    carry::CarriedPhoto photo;
    // Taken before hashing and compared again before removal, so a file altered in between is not
    // deleted on the strength of an old hash.
    carry::FileMark mark;
  };
  std::vector<Copy> copies;
  {
    std::lock_guard lock(inner_->carry_lock);
    for (const auto& [device, folder] : carry::device_folders(inner_->paths.carry)) {
      const fs::path sidecar = folder / (hash.text() + ".json");
      auto photo = carry::read_carried(sidecar, device);
      if (!photo) continue;
      auto mark = carry::FileMark::of(photo->path);
      if (!mark) continue;
      copies.push_back(Copy{sidecar, std::move(*photo), *mark});
    }
  }

  carry::CarryFreed out;
  // Points into copies, which must not grow from here on.
  std::vector<const Copy*> matching;
  for (const Copy& c : copies) {
    auto h = qor_files::hash_file(c.photo.path);
    // An unreadable copy stays as well, and counts as kept.
    if (!h || h->hash != hash) {
      qor_applog::warn(kCarryLog, kNotHeld);
      ++out.kept;
      continue;
    }
    matching.push_back(&c);
  }
  if (inner_->config.seams.carry_free_hashed) inner_->config.seams.carry_free_hashed();

  const qor_files::SafeFs files = safe_fs();
  std::lock_guard lock(inner_->carry_lock);
  for (const Copy* c : matching) {
    auto again = carry::read_carried(c->sidecar, c->photo.device);
    // A mark that can no longer be read is an empty optional, which never equals the stored mark,
    // so that copy is kept too.
    if (!again || again->path != c->photo.path || again->size != c->photo.size ||
        carry::FileMark::of(c->photo.path) != c->mark) {
      ++out.kept;
      continue;
    }
    // The photo goes before its sidecar: if this fails, the sidecar still lists the photo and a
    // later call can find it again.
    if (!files.remove_file(c->photo.path)) {
      ++out.kept;
      continue;
    }
    // The sum stops at the maximum instead of wrapping: with 10 bytes of room left and a 20-byte
    // photo, the total becomes the maximum.
    out.bytes = c->photo.size > std::numeric_limits<std::uint64_t>::max() - out.bytes
                    ? std::numeric_limits<std::uint64_t>::max()
                    : out.bytes + c->photo.size;
    (void)files.remove_file(c->sidecar);
    const fs::path folder = c->sidecar.parent_path();
    inner_->own_changes->note(folder);
    files.remove_empty_dir(folder);
    ++out.freed;
  }
  return out;
}

// Removes .tmp files and orphaned sidecars, then folders left empty. Without the lock, a sidecar
// that carry_place has just written ahead of its photo would look like an orphan.
Result<std::uint64_t> Library::carry_tidy() const {
  std::lock_guard lock(inner_->carry_lock);
  const qor_files::SafeFs files = safe_fs();
  std::uint64_t removed = 0;
  for (const fs::path& folder : carry::list_folder(inner_->paths.carry)) {
    std::error_code ec;
    // A link to a folder is passed over, so nothing outside the carry folder is tidied through it.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
    const std::string folder_name = folder.filename().string();
    // Stays empty when the folder name is no device ID; no sidecar in such a folder counts as
    // valid, but one with a matching file beside it still stays.
    std::optional<qor_record::ids::DeviceId> device;
    if (qor_text::is_valid_utf8(folder_name)) {
      if (auto d = qor_record::ids::DeviceId::from_str(folder_name)) device = *d;
    }
    const std::vector<fs::path> entries = carry::list_folder(folder);
    // Runs parallel to entries by index. The repaired names serve only for comparing; removal uses
    // the original path, whose bytes may not be valid UTF-8.
    std::vector<std::string> names;
    for (const fs::path& e : entries)
      names.push_back(qor_text::to_valid_utf8(e.filename().string()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& name = names[i];
      bool remove = false;
      if (name.size() > 3 && name.ends_with(".tmp")) {
        remove = true;
      } else if (name.size() >= 5 && name.ends_with(".json")) {
        const std::string_view stem = std::string_view(name).substr(0, name.size() - 5);
        const bool valid = device && carry::read_carried(entries[i], *device);
        // The sidecar itself must be left out, as its own name up to the first dot equals the
        // stem. For abc.json the stem is abc, so abc.jpg keeps it while abcd.jpg does not.
        const bool has_file = std::ranges::any_of(names, [&](const std::string& other) {
          return other != name && carry::before_first_dot(other) == stem;
        });
        remove = !valid && !has_file;
      }
      if (!remove) continue;
      // The first failed removal ends the whole tidy; files removed before it stay removed, but
      // their count is not returned.
      if (auto r = files.remove_file(entries[i]); !r) return std::unexpected(r.error());
      ++removed;
    }
    inner_->own_changes->note(folder);
    files.remove_empty_dir(folder);
  }
  return removed;
}

}  // namespace qor_library::core
