/*
 * Keeps the record of which content lies at which path of the drive, and rebuilds it by walking
 * the drive. Three maps hold the same files by path, by content hash and by name key, and insert
 * and remove keep them in step. The scan walks the folders below one open root handle and takes
 * over the hash of an old entry when size and time still match, so that only new or changed files
 * are read. The saved document is that old record: losing it costs reading time, not photos.
 */
#include "qor/roles/usb/drive_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "common.hpp"
#include "qor/files/file_stat.hpp"
#include "qor/library/names/names.hpp"
#include "qor/library/qordir/json_file.hpp"
#include "qor/record/formats/hasher.hpp"
#include "qor/roles/usb/drive_fs.hpp"
#include "qor/text/case.hpp"
#include "qor/text/utf8.hpp"

namespace qor_roles::usb {

namespace fs = std::filesystem;
using qor_files::FileStat;

namespace {

// Gives paths_of_hash something lasting to refer to when a hash is unknown.
const std::vector<std::string> kNoPaths;

// The JSON library keeps non-negative numbers as unsigned, so these are checked before the cast:
// 9223372036854775808, one above the largest signed value, gives none instead of turning negative.
// Fractions are refused too.
std::optional<std::int64_t> as_i64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// One parsed row; a hash that is no hash text leaves `hash` empty.
struct Row {
  std::string p;
  std::optional<Hash32> hash;
  std::uint64_t s = 0;
  std::int64_t m = 0;
};

// The rows of the document, or none when its shape is wrong anywhere.
std::optional<std::vector<Row>> rows_of(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  const auto files = doc.find("files");
  if (files == doc.end() || !files->is_array()) return std::nullopt;
  std::vector<Row> rows;
  rows.reserve(files->size());
  for (const auto& r : *files) {
    if (!r.is_object()) return std::nullopt;
    const auto p = r.find("p"), h = r.find("h"), s = r.find("s"), m = r.find("m");
    // One malformed row voids the whole document, whereas bad hash text costs only its own row.
    if (p == r.end() || h == r.end() || s == r.end() || m == r.end()) return std::nullopt;
    if (!p->is_string() || !h->is_string()) return std::nullopt;
    const auto size = qor_library::qordir::as_u64(*s);
    const auto modified = as_i64(*m);
    if (!size || !modified) return std::nullopt;
    Row row;
    row.p = p->get<std::string>();
    const auto& htext = h->get_ref<const std::string&>();
    // Only the text the index writes: 64 hex digits.
    if (htext.size() == 64) {
      if (auto parsed = Hash32::from_str(htext)) row.hash = *parsed;
    }
    row.s = *size;
    row.m = *modified;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The entries must be in lower case, because is_skipped_name lowers the name before it compares.
constexpr std::array<std::string_view, 8> kSkipped = {
    ".trashes",    "thumbs.db",    ".ds_store",       ".fseventsd",
    "desktop.ini", "$recycle.bin", ".spotlight-v100", "system volume information"};

// Whether the root is no longer where the pass found it.
bool root_gone(const fs::path& root, dev_t device) {
  struct stat st {};
  // Only a missing path counts as gone here; another failure, such as a refused permission, leaves
  // the caller to report its own error.
  if (::stat(root.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return st.st_dev != device;
}

struct Frame {
  drive_fs::Fd fd;
  std::string prefix;
};

// The type is checked on the opened handle, so the file checked is the file read. A link fails
// with ELOOP and anything else that is not a regular file with EINVAL, two codes that scan passes
// over; O_NONBLOCK keeps a FIFO from blocking the open.
std::expected<Hash32, std::error_code> hash_regular_at(int dir, const char* name) {
  int fd = -1;
  do {
    fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(sys(errno));
  drive_fs::Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(sys(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(sys(EINVAL));
  qor_record::crypto::Hasher hasher;
  std::vector<std::uint8_t> buf(qor_files::kReadChunk);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys(errno));
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  return hasher.finalize();
}

}  // namespace

bool is_skipped_name(std::string_view name) {
  const std::string lower = qor_text::to_lower(name);
  return std::ranges::find(kSkipped, std::string_view(lower)) != kSkipped.end();
}

DriveIndex DriveIndex::from_document(const nlohmann::json& value) {
  DriveIndex index;
  auto rows = rows_of(value);
  // A document of the wrong shape gives an empty index, with which a scan simply hashes every file
  // it finds.
  if (!rows) return index;
  for (auto& row : *rows) {
    if (!row.hash) continue;
    // When a path appears twice, the later row wins, since insert replaces the entry.
    index.insert(std::move(row.p), DriveFile{*row.hash, row.s, row.m});
  }
  return index;
}

DriveIndex DriveIndex::load(const fs::path& file) {
  auto value = qor_library::qordir::read_json_value(file);
  // A file that is missing and one that cannot be read are treated alike: both start from an empty
  // index.
  if (!value || !*value) return {};
  return from_document(**value);
}

nlohmann::ordered_json DriveIndex::document() const {
  auto rows = nlohmann::ordered_json::array();
  for (const auto& [p, f] : files_) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    row["p"] = p;
    row["h"] = f.hash.text();
    row["s"] = f.size;
    row["m"] = f.modified;
    rows.push_back(std::move(row));
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["v"] = qor_library::qordir::kDocVersion;
  doc["files"] = std::move(rows);
  return doc;
}

Result<void> DriveIndex::save(const fs::path& file, const qor_files::SafeFs& fs) const {
  if (auto r = fs.create_dir_all(file.parent_path()); !r) return r;
  return fs.write_json(file, document());
}

std::optional<DriveFile> DriveIndex::get(std::string_view rel) const {
  if (auto it = files_.find(rel); it != files_.end()) return it->second;
  return std::nullopt;
}

// The reference points into the index, so a caller that goes on to insert or remove must copy the
// list first.
const std::vector<std::string>& DriveIndex::paths_of_hash(const Hash32& hash) const {
  if (auto it = by_hash_.find(hash); it != by_hash_.end()) return it->second;
  return kNoPaths;
}

std::optional<std::string> DriveIndex::path_of_hash(const Hash32& hash) const {
  const auto& paths = paths_of_hash(hash);
  if (paths.empty()) return std::nullopt;
  // The smallest path by its bytes, so the answer does not depend on the order of insertion: of
  // "b/x.jpg" and "a/x.jpg" it is "a/x.jpg".
  return *std::ranges::min_element(paths);
}

// The path returned is the stored one and may be spelled differently from `rel`, since only their
// name keys have to agree.
std::optional<std::string> DriveIndex::path_of_key(std::string_view rel) const {
  if (auto it = by_key_.find(qor_library::names::name_key(rel)); it != by_key_.end())
    return it->second;
  return std::nullopt;
}

void DriveIndex::insert(std::string rel, DriveFile file) {
  // Clears an earlier entry first. Without it, a path whose content changes from one hash to
  // another would stay listed under the old hash as well.
  remove(rel);
  by_key_[qor_library::names::name_key(rel)] = rel;
  by_hash_[file.hash].push_back(rel);
  // Last, because `rel` is moved from here and both lines above still read it.
  files_.insert_or_assign(std::move(rel), file);
}

std::optional<DriveFile> DriveIndex::remove(std::string_view rel) {
  auto it = files_.find(rel);
  if (it == files_.end()) return std::nullopt;
  // Copied out before the erase, because the hash is needed to find the second map's entry and the
  // whole value is returned.
  const DriveFile file = it->second;
  by_key_.erase(qor_library::names::name_key(rel));
  if (auto h = by_hash_.find(file.hash); h != by_hash_.end()) {
    std::erase(h->second, rel);
    // No empty list is left behind, so a hash is present in the map only while some file has it.
    if (h->second.empty()) by_hash_.erase(h);
  }
  // Erased last, so that a `rel` viewing the stored key stays valid while the other two maps are
  // updated.
  files_.erase(it);
  return file;
}

// `old` only saves reading; the result lists what the walk met. After a stop the index gathered so
// far is returned as an ordinary value, so the caller must look at the flag itself before taking
// it as complete.
std::expected<DriveIndex, MirrorError> DriveIndex::scan(const fs::path& root, const DriveIndex& old,
                                                        const std::atomic<bool>& stop,
                                                        std::optional<dev_t> device) {
  auto root_fd = drive_fs::open_folder(root);
  if (!root_fd) {
    if (root_fd.error() == std::errc::no_such_file_or_directory)
      return std::unexpected(MirrorError::not_plugged_in());
    return std::unexpected(MirrorError(IndexError::io("list folder", root, root_fd.error())));
  }
  struct stat rst {};
  if (::fstat(root_fd->get(), &rst) != 0)
    return std::unexpected(MirrorError(IndexError::io("list folder", root, sys(errno))));
  // After an unmount the mount point stays behind as a bare folder of the
  // system disk: the same path on another device is not the drive.
  if (device && rst.st_dev != *device) return std::unexpected(MirrorError::not_plugged_in());
  const dev_t dev = rst.st_dev;

  // A pulled drive can surface as almost any error, so each fault first asks whether the root is
  // still there and on the same device, and only then is reported as an I/O error.
  auto fail = [&](std::string_view step, const fs::path& path,
                  std::error_code ec) -> std::unexpected<MirrorError> {
    if (root_gone(root, dev)) return std::unexpected(MirrorError::not_plugged_in());
    return std::unexpected(MirrorError(IndexError::io(step, path, ec)));
  };

  DriveIndex index;
  // Holds folder paths relative to the root, with the empty string for the root itself. A
  // subfolder is opened only after its parent has been read and closed, so deep trees do not use
  // up descriptors.
  std::vector<std::string> stack{std::string()};
  while (!stack.empty()) {
    const std::string prefix = std::move(stack.back());
    stack.pop_back();
    const fs::path folder = prefix.empty() ? root : root / prefix;
    std::expected<drive_fs::Fd, std::error_code> fd =
        prefix.empty() ? drive_fs::open_beneath(root_fd->get(), ".", O_RDONLY | O_DIRECTORY)
                       : drive_fs::open_beneath(root_fd->get(), prefix, O_RDONLY | O_DIRECTORY);
    if (!fd) {
      // A folder swapped for a link since it was listed is passed over as
      // the link itself would be.
      if (fd.error() == std::errc::too_many_symbolic_link_levels ||
          fd.error() == std::errc::cross_device_link || fd.error() == std::errc::not_a_directory)
        continue;
      return fail("list folder", folder, fd.error());
    }
    DIR* dir = ::fdopendir(fd->get());
    if (dir == nullptr) return fail("list folder", folder, sys(errno));
    // The stream now owns the descriptor and closes it; without the release it would be closed
    // twice. When fdopendir fails, `fd` still owns it.
    fd->release();
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{dir};
    const int dfd = ::dirfd(dir);
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart, so
      // it has to be cleared before each call.
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (e == nullptr) {
        if (errno != 0) return fail("list folder", folder, sys(errno));
        break;
      }
      if (stop.load(std::memory_order_relaxed)) return index;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Paths end up in a JSON document, which holds only UTF-8. A file left out here can still
      // block a name, which is why DriveNames also looks in the folder.
      if (!qor_text::is_valid_utf8(name)) continue;
      if (is_skipped_name(name)) continue;
      // Only at the top: ".qor" and "albums" in any case of its letters are passed over there,
      // while "2020/albums" is walked like any other folder.
      if (prefix.empty()) {
        if (name == ".qor") continue;
        if (name.size() == 6) {
          std::string lower(name);
          std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
          });
          if (lower == "albums") continue;
        }
      }
      unsigned char type = e->d_type;
      struct stat st {};
      bool have_stat = false;
      // Some file systems do not report a type with the name, so it is asked for. Whatever is
      // neither folder nor regular file is labelled a link, which has the same effect: it is
      // passed over.
      if (type == DT_UNKNOWN) {
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      std::string rel = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
      if (type == DT_DIR) {
        stack.push_back(std::move(rel));
        continue;
      }
      if (type != DT_REG) continue;
      if (!have_stat && ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode)) continue;
      const FileStat fst = FileStat::of(st);
      // Both size and time must agree. An entry of 2,000,000 bytes with time 1000 is taken over as
      // it stands, but the same size with time 3000 has the file read again.
      if (auto was = old.get(rel);
          was && was->size == fst.len && was->modified == fst.modified_ms) {
        index.insert(std::move(rel), *was);
        continue;
      }
      auto hash = hash_regular_at(dfd, e->d_name);
      // A missing file is passed over only while the root is still in place; otherwise a drive
      // pulled during the walk would look like one whose photos had been deleted.
      if (!hash) {
        // Gone or swapped for something else since it was listed.
        if (hash.error() == std::errc::no_such_file_or_directory && !root_gone(root, dev)) continue;
        if (hash.error() == std::errc::too_many_symbolic_link_levels ||
            hash.error() == std::errc::invalid_argument)
          continue;
        return fail("read", root / rel, hash.error());
      }
      // The size and time were taken before the content was read, so a file altered in between
      // differs at the next scan and is hashed again.
      index.insert(std::move(rel), DriveFile{*hash, fst.len, fst.modified_ms});
    }
  }
  return index;
}

}  // namespace qor_roles::usb
