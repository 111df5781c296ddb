/*
 * Finds which mount holds a path, how much space it has and whether it is read-only, and also
 * lists folders and builds the default root folders for volumes. examine resolves the path, picks
 * its mount from the mount table, reads the space on a separate thread with a time limit, then
 * reads the table again to confirm the mount. The table and the space figures come through
 * functions in Sources, so a caller can put its own in their place. Failed lookups come back as
 * empty optionals.
 */
#include "qor/volumes/probe.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace qor_volumes {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::optional<Mount> holding(const Sources& sources, std::string_view path,
                             std::optional<DeviceNumber> device) {
  if (!sources.mount_table) return std::nullopt;
  const auto text = sources.mount_table();
  if (!text) return std::nullopt;
  return mount_holding_in(*text, path, device);
}

std::optional<DeviceNumber> device_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return DeviceNumber{major(st.st_dev), minor(st.st_dev)};
}

// Block counts are in units of f_frsize, not f_bsize, and f_bavail leaves out blocks reserved for
// privileged users.
std::optional<SpaceNumbers> system_space(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return SpaceNumbers{st.f_frsize, st.f_blocks, st.f_bavail, (st.f_flag & ST_RDONLY) != 0};
}

// Space reads that outlasted their limit and are still running.
std::atomic<int> hung_reads{0};
constexpr int kMostHungReads = 8;

// Shared by the caller and the detached reader, and kept alive by whichever ends last. done,
// numbers and given_up change only under mu, so one side wins cleanly: either the reader sets done
// in time, or the caller sets given_up and raises hung_reads, and the reader lowers it again when
// it ends.
struct SpaceRead {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<SpaceNumbers> numbers;
  bool given_up = false;
};

// The space, or none inside when the read failed; none outside when it
// did not end in time.
std::optional<std::optional<SpaceNumbers>> space_within(const Sources& sources,
                                                        const std::string& path) {
  // With eight reads still stuck no further thread is started, and the space counts as unknown at
  // once.
  if (hung_reads.load() >= kMostHungReads) return std::nullopt;
  auto read = std::make_shared<SpaceRead>();
  auto ask = sources.space ? sources.space : system_space;
  try {
    // The thread may outlive this call, so it captures copies of the path and the function and a
    // share of the state, with no reference to sources.
    std::thread([read, ask = std::move(ask), path] {
      auto numbers = ask(path);
      std::lock_guard lock(read->mu);
      read->numbers = numbers;
      read->done = true;
      if (read->given_up) hung_reads.fetch_sub(1);
      read->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock lock(read->mu);
  if (!read->cv.wait_for(lock, sources.space_limit, [&] { return read->done; })) {
    read->given_up = true;
    hung_reads.fetch_add(1);
    return std::nullopt;
  }
  return read->numbers;
}

}  // namespace

Sources Sources::system() {
  return Sources{
      .mount_table = [] { return read_kernel_text("/proc/self/mountinfo"); },
      .sysfs = "/sys",
      .udev_data = "/run/udev/data",
      .by_label = "/dev/disk/by-label",
      .space = system_space,
  };
}

std::optional<std::string> read_kernel_text(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  // Read until the end instead of asking for the size first, since files under /proc commonly
  // report a size of zero.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return UINT64_MAX;
  return out;
}

std::optional<PathFacts> examine(const Sources& sources, std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  const auto real = real_path(std::string(path));
  if (!real) return std::nullopt;
  const auto device = device_of(*real);
  auto mount = holding(sources, *real, device);
  if (!mount) return std::nullopt;
  const auto space = space_within(sources, *real);
  // An empty outer value means the read timed out or was not started, and the mount is still
  // reported; an empty inner value means the read failed, which ends the lookup.
  if (space && !*space) return std::nullopt;
  // A mount taken away between the table and the statistics would leave
  // the numbers of the file system beneath it: look again, and trust the
  // answer only when the same mount still holds the path.
  const auto again = holding(sources, *real, device);
  // The mount point is compared as well because the kernel may reuse the id of an unmounted file
  // system.
  if (!again || again->id != mount->id || again->mount_point != mount->mount_point)
    return std::nullopt;
  PathFacts facts;
  if (space) {
    const SpaceNumbers& n = **space;
    facts.total_bytes = saturating_product(n.fragment_size, n.blocks);
    facts.free_bytes = saturating_product(n.fragment_size, n.blocks_available);
    facts.read_only = n.read_only || mount->read_only();
  } else {
    facts.space_known = false;
    facts.read_only = mount->read_only();
  }
  facts.mount = std::move(*mount);
  return facts;
}

std::optional<std::vector<FolderEntry>> list_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<FolderEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // what was read so far stands
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a folder is still marked as a link. When
    // the type cannot be read, the entry is kept with type_known false.
    const auto status = it->symlink_status(type_ec);
    out.push_back(FolderEntry{
        .path = it->path().string(),
        .name = it->path().filename().string(),
        .symlink = !type_ec && fs::is_symlink(status),
        .type_known = !type_ec,
    });
  }
  return out;
}

std::optional<std::string> effective_user_name() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  for (;;) {
    const int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
    // Starting from 16384 the buffer doubles up to 1 MiB; ERANGE at that size falls through to the
    // failure below.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A user without an entry is reported as success with found left null, so rc alone is not
    // enough.
    if (rc != 0 || found == nullptr || pw.pw_name == nullptr || pw.pw_name[0] == '\0')
      return std::nullopt;
    return std::string(pw.pw_name);
  }
}

VolumeRoots VolumeRoots::system() {
  VolumeRoots roots;
  // A user name holding "/" or ".." would lead elsewhere; no system makes
  // one, so such a name simply gives no folders of its own.
  if (auto user = effective_user_name();
      user && user->find('/') == std::string::npos && *user != "." && *user != "..") {
    roots.entry_folders = {"/media/" + *user, "/run/media/" + *user};
  }
  roots.mount_folders = {"/media", "/mnt"};
  return roots;
}

}  // namespace qor_volumes
