/*
 * Presents a mounted folder as a camera card: it lists the media files below the DCIM folder and
 * opens a listed one for reading. list finds that folder and walk descends from it through a
 * replaceable folder reader, gathering items whose paths open takes back later. open does not rely
 * on the listing: it checks the path against the root again and goes down one descriptor at a
 * time. With the default reader, links below the root are not listed, and open refuses them as
 * well.
 */
#include "qor/media/camera/folder_card.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "qor/text/utf8.hpp"

namespace qor_media::camera {

namespace fs = std::filesystem;

namespace {

bool is_dcim_name(std::string_view name) {
  if (name.size() != 4) return false;
  constexpr std::string_view want = "dcim";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands the old descriptor to the other object, which closes it when destroyed; in
  // FolderCard::open, next closes the parent folder that way.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

class FileReader final : public ItemReader {
 public:
  explicit FileReader(Fd fd) : fd_(std::move(fd)) {}
  std::expected<std::size_t, CameraError> read(std::span<std::uint8_t> buf) override {
    // A read broken off by a signal is begun again; zero is returned at the end of the file.
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR)
        return std::unexpected(CameraError::from_errno(errno, "reading from the card"));
    }
  }

 private:
  Fd fd_;
};

std::string lossy(const std::string& raw) { return qor_text::to_valid_utf8(raw); }

CameraError outside() { return {IoKind::InvalidInput, "outside the card"}; }

// After an open without following links failed: whether it met a link.
bool is_link(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

// Whole milliseconds, held at the limits of the type instead of wrapping: 2 s and 500'000'000 ns
// give 2500, and -1 s with the same nanoseconds gives -500.
std::int64_t time_ms(std::int64_t secs, std::int64_t nanos) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(secs, std::int64_t{1000}, &ms)) return secs < 0 ? min : max;
  std::int64_t out = 0;
  if (__builtin_add_overflow(ms, nanos / 1'000'000, &out)) return max;
  return out;
}

std::expected<std::vector<FolderEntry>, CameraError> read_folder(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr)
    return std::unexpected(
        CameraError::from_errno(errno, fmt::format("reading {}", folder.string())));
  std::vector<FolderEntry> out;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr)
      break;  // the end, or an entry that could not be read: the rest is passed over
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry e;
    e.raw_name = std::string(name);
    struct stat st {};
    // Without following, a link is reported as Other, which walk passes over. An entry whose
    // status cannot be read is still returned, with its name and the default fields.
    if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISREG(st.st_mode)) {
        e.type = FolderEntry::Type::File;
      } else if (S_ISDIR(st.st_mode)) {
        e.type = FolderEntry::Type::Folder;
      } else {
        e.type = FolderEntry::Type::Other;
      }
      e.size = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
      e.modified_ms = time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  return out;
}

// An unreadable folder and one without DCIM both give nullopt, so list answers NotFound for
// either. A name in any case fits, and the first in directory order wins.
std::optional<fs::path> dcim_dir(const fs::path& folder) {
  auto entries = read_folder(folder);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    if (is_dcim_name(e.raw_name) && e.type == FolderEntry::Type::Folder) return folder / e.raw_name;
  }
  return std::nullopt;
}

FolderCard::FolderCard(fs::path root, std::string connection, StorageKind kind)
    : root_(std::move(root)),
      connection_(std::move(connection)),
      kind_(kind),
      reader_(read_folder) {}

FolderCard FolderCard::with_tags(DeviceTags tags) && {
  tags_ = std::move(tags);
  return std::move(*this);
}

FolderCard FolderCard::with_folder_reader(FolderReader reader) && {
  reader_ = std::move(reader);
  return std::move(*this);
}

std::string FolderCard::debug() const {
  return fmt::format("FolderCard {{ root: \"{}\", connection: \"{}\", kind: {}, tags: {} }}",
                     lossy(root_.string()), connection_, to_string(kind_), debug_text(tags_));
}

std::expected<std::vector<CardItem>, CameraError> FolderCard::list() const {
  const auto dcim = dcim_dir(root_);
  if (!dcim) return std::unexpected(CameraError(IoKind::NotFound, "no DCIM folder"));
  std::vector<CardItem> out;
  if (auto walked = walk(*dcim, "DCIM", 0, out); !walked) return std::unexpected(walked.error());
  return out;
}

std::expected<void, CameraError> FolderCard::walk(const fs::path& dir, const std::string& rel,
                                                  int depth, std::vector<CardItem>& out) const {
  // DCIM itself is depth 0. Folders deeper than the limit are left out without an error, which
  // also bounds the recursion.
  if (depth > max_depth) return {};
  auto entries = reader_(dir);
  // One unreadable folder fails the whole listing, so a partial list is not taken for a full one.
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    if (e.raw_name.empty() || e.raw_name.front() == '.') continue;
    if (e.raw_name.find('/') != std::string::npos) continue;  // no name from the system holds one
    const fs::path full = dir / e.raw_name;
    if (e.type == FolderEntry::Type::File) {
      CardItem item{.modified_ms = e.modified_ms,
                    .path = lossy(full.string()),
                    .name = lossy(e.raw_name),
                    .folder = rel,
                    .size = e.size};
      // Kept just when cleaning changed the path, since the cleaned one would then not be found on
      // the card; open prefers it.
      if (item.path != full.native()) item.raw_path = full.native();
      if (item.media()) out.push_back(std::move(item));
    } else if (e.type == FolderEntry::Type::Folder) {
      if (auto sub = walk(full, rel + "/" + lossy(e.raw_name), depth + 1, out); !sub) return sub;
    }
  }
  return {};
}

// The path must name a place below the root by its components alone (no
// "..", no "."), and is opened one folder at a time without following links,
// so neither a crafted path nor a link on the card leads off it. The file is
// opened without blocking, so a FIFO cannot hold the caller.
std::expected<std::unique_ptr<ItemReader>, CameraError> FolderCard::open(
    const CardItem& item) const {
  // A name that is not UTF-8 is shown cleaned and opened by its own bytes.
  const fs::path path(item.raw_path.empty() ? item.path : item.raw_path);
  auto it = path.begin();
  // Compared by component, not as text: with the root "/mnt/card", "/mnt/card2/a.jpg" fails at
  // "card2". Empty components, as a trailing slash leaves, are passed over on both sides.
  for (const auto& part : root_) {
    if (part.empty()) continue;
    while (it != path.end() && it->empty()) ++it;
    if (it == path.end() || *it != part) return std::unexpected(outside());
    ++it;
  }
  std::vector<std::string> rest;
  for (; it != path.end(); ++it) {
    const std::string part = it->string();
    if (part.empty()) continue;
    if (part == "." || part == "..") return std::unexpected(outside());
    rest.push_back(part);
  }
  if (rest.empty()) return std::unexpected(outside());

  // The root may itself be reached through a link; O_NOFOLLOW applies from the first folder below
  // it.
  Fd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(CameraError::from_errno(errno, "opening the card"));
  // For DCIM/100/a.jpg this opens DCIM and then 100, each relative to the folder before; the last
  // part is left for the file.
  for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
    Fd next(::openat(dir.get(), rest[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // is_link makes a system call that can overwrite errno, so the cause is saved first.
      const int err = errno;
      if (is_link(dir.get(), rest[i])) return std::unexpected(outside());
      errno = err;
      return std::unexpected(CameraError::from_errno(errno, fmt::format("opening {}", item.path)));
    }
    dir = std::move(next);
  }
  Fd file(::openat(dir.get(), rest.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    const int err = errno;
    if (is_link(dir.get(), rest.back())) return std::unexpected(outside());
    errno = err;
    return std::unexpected(CameraError::from_errno(errno, fmt::format("opening {}", item.path)));
  }
  struct stat st {};
  // The open descriptor is examined, not the name, so a file swapped in afterwards makes no
  // difference.
  if (::fstat(file.get(), &st) != 0)
    return std::unexpected(CameraError::from_errno(errno, "reading the card"));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(CameraError(IoKind::InvalidInput, "not a file on the card"));
  // FileReader would pass EAGAIN on as an error, so non-blocking mode ends once the open is done.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<FileReader>(std::move(file));
}

}  // namespace qor_media::camera
