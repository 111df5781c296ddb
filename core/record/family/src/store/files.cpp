/*
 * Holds the file work beneath the store: listing, reading, writing and naming files, with failures
 * turned into StorageError. Reads go straight to POSIX calls, while changes to the disk go through
 * a SafeFs that the caller passes in. Failures from the two routes meet in sys_failure, which
 * keeps the errno as a cause whenever there is one. Branch and tag files share one naming scheme,
 * and tag files have a fixed layout that is written and read back here.
 */
#include "qor/record/family/store/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "qor/clock/clock.hpp"
#include "qor/files/error.hpp"
#include "qor/files/fsutil/flush.hpp"
#include "qor/text/utf8.hpp"

namespace qor_record::store {

using qor_files::fsutil::flush::again_while_interrupted;

// The errno travels beside the text as an error_code, so callers can test the cause without
// parsing the message. With the word "read" and ENOENT the text is "read: No such file or
// directory".
StorageError sys_failure(std::string_view word, int err) {
  return StorageError(fmt::format("{}: {}", word, std::strerror(err)),
                      std::error_code(err, std::generic_category()));
}

// An error that is not an Io error has no errno, so the result carries its text and no cause.
StorageError fs_failure(std::string_view word, const qor_files::error::IndexError& e) {
  const auto* io = e.get_if<qor_files::error::IndexError::Io>();
  if (io == nullptr) return StorageError(fmt::format("{}: {}", word, e.message()));
  // Only these two categories hold errno values. A number from another category would be given the
  // wrong text by strerror, so EIO is reported in its place.
  const bool errno_value = io->error.category() == std::generic_category() ||
                           io->error.category() == std::system_category();
  return sys_failure(word, errno_value ? io->error.value() : EIO);
}

const SafeFs& default_safe_fs() {
  // Built on the first call and shared by all later ones; C++ makes this initialisation happen
  // once even when threads race to it.
  static const auto fs = SafeFs::make(qor_clock::SystemClock::shared());
  return fs;
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  // "a" and "b" give "a/b", and so do "a/" and "b". An empty folder adds no slash, since "/b"
  // would turn a relative name into an absolute one.
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

namespace {

enum class FileKind : std::uint8_t { regular, directory, other };

// What a path is, symbolic links followed; the errno when it cannot be told.
std::expected<FileKind, int> kind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  if (S_ISREG(st.st_mode)) return FileKind::regular;
  if (S_ISDIR(st.st_mode)) return FileKind::directory;
  return FileKind::other;
}

// The names in a folder, "." and ".." left out.
std::expected<std::vector<std::string>, int> list_names(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it must
    // be zero before each call.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      // Saved first, because closedir may overwrite errno.
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(err);
      return names;
    }
    const std::string_view name = d->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

}  // namespace

Stored<void> create_folder(const SafeFs& fs, const std::string& path) {
  if (auto made = fs.create_dir_all(path); !made)
    return std::unexpected(fs_failure("create folder", made.error()));
  return {};
}

// A folder that cannot be opened or read fails the whole listing, but a single unsuitable entry is
// just left out.
Stored<std::vector<ListedFile>> list_files(const std::string& folder, std::string_view ending) {
  auto names = list_names(folder);
  if (!names) return std::unexpected(sys_failure("list", names.error()));
  std::vector<ListedFile> out;
  for (auto& name : *names) {
    if (!name.ends_with(ending) || !qor_text::is_valid_utf8(name)) continue;
    std::string path = join(folder, name);
    auto k = kind(path);
    // An entry that vanished after it was listed, or a link that leads nowhere, is skipped like a
    // folder would be.
    if (!k || *k != FileKind::regular) continue;
    out.push_back({std::move(path), std::move(name)});
  }
  // readdir gives no fixed order. All paths share the same folder prefix, so this sorts by name.
  std::ranges::sort(out, {}, &ListedFile::path);
  return out;
}

Stored<std::vector<std::uint8_t>> read_file(const std::string& path) {
  const int fd =
      again_while_interrupted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(sys_failure("read", errno));
  std::vector<std::uint8_t> out;
  struct stat st {};
  // The size is only a hint for the allocation. The loop below reads until read returns 0, so a
  // file that grows, or reports size 0, is still read to its end.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = again_while_interrupted([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) {
      // Saved before close, which may change errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(sys_failure("read", err));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// Any failure of stat counts as absent, so a link to a missing target does not exist here, nor
// does a path that may not be searched.
bool exists(const std::string& path) { return kind(path).has_value(); }

bool is_folder(const std::string& path) {
  auto k = kind(path);
  return k && *k == FileKind::directory;
}

Stored<void> remove_file(const SafeFs& fs, const std::string& path) {
  if (auto r = fs.remove_file(path); !r) return std::unexpected(fs_failure("delete", r.error()));
  return {};
}

Stored<void> move_file(const SafeFs& fs, const std::string& from, const std::string& to) {
  if (auto r = fs.rename_no_replace(from, to); !r)
    return std::unexpected(fs_failure("rename", r.error()));
  return {};
}

Stored<void> write_new_file(const SafeFs& fs, const std::string& path,
                            std::span<const std::uint8_t> bytes, bool replace) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto written = fs.write_via_tmp(path, text, replace);
  if (written) return {};
  // A read-back that differs from what was written is a failed write.
  const auto* io = written.error().get_if<qor_files::error::IndexError::Io>();
  if (io == nullptr)
    return std::unexpected(StorageError(fmt::format("write: {}", written.error().message())));
  // The step that failed chooses the word in the message. A taken name gets its own text, without
  // a cause, only when replacing was not asked for.
  if (io->op == "rename") {
    if (!replace && io->error == std::errc::file_exists)
      return std::unexpected(StorageError("the file exists already"));
    return std::unexpected(fs_failure("rename", written.error()));
  }
  return std::unexpected(fs_failure("write", written.error()));
}

// Four hash bytes make eight hex digits: seq 7 with a hash starting 01 23 45 67 ends in
// "-7-01234567".
std::string place_name(const ids::DeviceId& device, std::uint64_t seq, const ids::Hash32& hash) {
  return fmt::format("{}-{}-{}", device.text(), seq, ids::hex(std::span(hash.bytes).first(4)));
}

std::string branch_file_name(const record::LostBranch& branch) {
  // Without entries there is no first hash to name the file by, and front() on an empty list is
  // undefined, so eight zeros take its place.
  if (branch.entries.empty())
    return fmt::format("{}-{}-00000000.log", branch.author.text(), branch.first_seq);
  return place_name(branch.author, branch.first_seq, branch.entries.front().hash()) + ".log";
}

std::string tag_file(std::string_view folder, const ids::DeviceId& device, const Tag& tag) {
  return join(folder, place_name(device, tag.seq, tag.hash) + ".tag");
}

// The device id comes first, then the wire form of the tag. read_tag_file depends on this order
// and on the id being 32 bytes long.
std::vector<std::uint8_t> tag_file_bytes(const ids::DeviceId& device, const Tag& tag) {
  std::vector<std::uint8_t> out(device.bytes.begin(), device.bytes.end());
  const auto wire = tag.to_wire();
  out.insert(out.end(), wire.begin(), wire.end());
  return out;
}

std::optional<std::pair<ids::DeviceId, Tag>> read_tag_file(std::span<const std::uint8_t> bytes) {
  // The exact size is checked before anything is cut out, since subspan(32) and first(32) are
  // undefined on shorter input.
  if (bytes.size() != kTagFileSize) return std::nullopt;
  auto tag = Tag::from_wire(bytes.subspan(32));
  if (!tag) return std::nullopt;
  ids::DeviceId device;
  std::ranges::copy(bytes.first(32), device.bytes.begin());
  return std::pair{device, *tag};
}

}  // namespace qor_record::store
