/*
 * Brings one photo of the library onto the drive in stages. The bytes first go into a transfer
 * part under .qor/incoming, which can be taken up again after a break; finish checks it against
 * the photo's hash, and the part is then read back and hashed once more. Only after that is a
 * replaced file moved into the day trash and the part placed under its final name, with DriveNames
 * offering the names. The index follows the drive: an entry goes after its file is trashed, and
 * the new one is written last, from what the drive reports.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common.hpp"
#include "qor/applog/event.hpp"
#include "qor/files/file_stat.hpp"
#include "qor/files/hash.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "qor/library/names/names.hpp"
#include "qor/roles/usb/drive_fs.hpp"
#include "qor/roles/usb/mirror.hpp"
#include "qor/text/utf8.hpp"

namespace qor_roles::usb {

namespace fs = std::filesystem;
using qor_library::incoming::PartMeta;

namespace {

// The largest single read, 1 MiB, and so the most that is copied between two looks at the stop
// flag and at the drive.
constexpr std::size_t kChunk = 1 << 20;

// The cleaned name, then its numbered forms, skipping those whose drive
// path has the name key of a file the index holds (another case of the
// same name on a file system that folds case) or that exist in the folder.
class DriveNames final : public qor_files::NameSequence {
 public:
  DriveNames(const DriveIndex& index, const fs::path& folder, std::string_view folder_part,
             std::string_view name)
      : index_(index),
        folder_(folder),
        folder_part_(folder_part),
        name_(qor_library::names::FileName::clean(name)) {}

  std::optional<std::string> next() override {
    // n_ goes up before it is used, so the first number tried is 1 and the last 9999; after that
    // the answer is none, and a number once passed is never offered again.
    while (n_ < 9999) {
      ++n_;
      std::string candidate = name_.with_suffix(n_);
      if (index_.path_of_key(joined(folder_part_, candidate))) continue;
      struct stat st {};
      // Only ENOENT proves a name free. Any other failure of lstat counts as taken, and so does a
      // link whose target is missing, because lstat looks at the link itself.
      if (::lstat((folder_ / candidate).c_str(), &st) == 0 || errno != ENOENT) continue;
      return candidate;
    }
    return std::nullopt;
  }
  // Needs no body: next has already moved past the name it gave out.
  void taken(std::string_view) override {}

 private:
  // The index, the folder and the text of folder_part_ are borrowed, so they must outlive this
  // object.
  const DriveIndex& index_;
  const fs::path& folder_;
  std::string_view folder_part_;
  qor_library::names::FileName name_;
  std::uint32_t n_ = 0;
};

// The staged file's cached pages are dropped, so that the check after it
// reads what the drive holds, not what was written to memory.
void drop_cached(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // A failed open ends the attempt without an error, as this step only prepares the read-back and
  // changes no data.
  if (fd < 0) return;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// The drive is outside input: its staging folder must be a real folder
// reached without a link, and a part or sidecar that is anything but a
// regular file is removed (the name itself, never what it points at), so
// that no byte of a copy is written outside the drive.
Result<void> safe_staging(const qor_files::SafeFs& fs, const fs::path& root,
                          const std::string& folder_rel, const std::string& transfer) {
  if (auto r = trash::make_folder_beneath(fs, root, folder_rel); !r) return r;
  for (const char* ext : {".part", ".part.json"}) {
    const std::string rel = folder_rel + "/" + transfer + ext;
    struct stat st {};
    const fs::path path = trash::join_rel(root, rel);
    // On a first copy neither name exists, and there is nothing to remove.
    if (::lstat(path.c_str(), &st) != 0) continue;
    // A regular part stays, so that a copy cut short in an earlier pass can go on from where it
    // ended.
    if (!trash::regular_beneath(root, rel))
      if (auto r = fs.remove_file(path); !r) return r;
  }
  return {};
}

}  // namespace

// The value tells how this one photo fared; the error side holds what is not about the photo
// alone, such as a pulled drive or a failed write. Up to the trash step no placed photo and no
// index entry is touched, so each return before it leaves the Mirror as it was, apart from the
// staging folder.
std::expected<CopyResult, MirrorError> UsbMirror::copy_one(const CopyContext& ctx,
                                                           DriveIndex& index,
                                                           const CopyOp& op) const {
  const env::Env& env = *env_;
  const auto& item = op.item;
  auto library_file = ctx.source.file(item.hash);
  if (!library_file) return std::unexpected(library_file.error());
  // The outer level is a failure to ask the library, the inner one a photo it no longer has, which
  // is a result and not an error.
  if (!*library_file) {
    qor_applog::info(kTarget, "usb mirror: a photo of the Photo home is not there any more");
    return CopyResult::failed;
  }
  const fs::path& from = **library_file;
  struct stat st {};
  // A cheap look before anything is staged. A change that keeps the size passes here and is left
  // to the hash check in finish.
  if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != item.size) {
    qor_applog::info(kTarget, "usb mirror: a photo of the Photo home changed while the pass ran");
    return CopyResult::failed;
  }
  const std::uint64_t expected = static_cast<std::uint64_t>(st.st_size);
  const auto [folder_part, file_name] = split_rel(op.drive_path);
  // The id is made from the kind and the content hash, not from the drive path, so a later pass
  // finds the same part even when the photo has since been given another place.
  const std::string transfer =
      qor_library::incoming::content_transfer_id(qor_library::incoming::kKindOriginal, item.hash);
  const DeviceId& device = ctx.options.device;

  std::vector<std::uint8_t> buffer(kChunk);
  bool retried = false;
  std::optional<qor_library::incoming::Finished> staged;
  // Runs at most twice: the one way back to the top is a mismatch after resumed bytes, and retried
  // allows that once.
  while (!staged) {
    // Nothing is made in a bare mount point a pulled drive left behind.
    if (!present(ctx.device)) return std::unexpected(MirrorError::drive_gone());
    if (auto r = safe_staging(env.fs, layout_.root, ".qor/incoming/" + device.text(), transfer); !r)
      return std::unexpected(MirrorError(r.error()));
    const std::uint64_t now = env.now_ms();
    PartMeta meta;
    meta.transfer = transfer;
    meta.purpose = "replica";
    meta.source = device.text();
    meta.file_name = std::string(file_name);
    meta.expected_size = expected;
    meta.expected_hash = item.hash.text();
    meta.kind = "original";
    meta.created_ms = now;
    meta.updated_ms = now;
    auto begun = ctx.incoming.begin(device, meta, now);
    if (!begun) return std::unexpected(MirrorError(begun.error()));
    qor_library::incoming::Transfer part = std::move(*begun);
    const std::uint64_t have = part.len();

    // Only the missing bytes are reserved: of 5,000,000 expected with 3,000,000 staged, 2,000,000.
    // A part longer than expected reserves 0 instead of wrapping around; the copy loop is then
    // skipped and finish judges the part.
    auto reservation = ctx.disk.accept(expected > have ? expected - have : 0);
    if (!reservation) return std::unexpected(MirrorError(reservation.error()));

    const drive_fs::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return std::unexpected(MirrorError(IndexError::io("open", from, sys(errno))));
    if (::lseek(in.get(), static_cast<off_t>(have), SEEK_SET) < 0)
      return std::unexpected(MirrorError(IndexError::io("read", from, sys(errno))));

    // `at` is the position in the photo, while counted holds only what this turn added to the
    // progress, so that a restart can take exactly that back.
    std::uint64_t counted = 0;
    std::uint64_t at = have;
    while (at < expected) {
      // Unlike the short read below, a stop does not discard the part, so its bytes can serve the
      // next pass.
      if (ctx.options.stop && ctx.options.stop->load(std::memory_order_relaxed))
        return CopyResult::stopped;
      if (!present(ctx.device)) return std::unexpected(MirrorError::drive_gone());
      // Bounded by what is left, so a library file that has grown meanwhile never makes the part
      // longer than expected.
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, expected - at));
      const ssize_t n = ::read(in.get(), buffer.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(MirrorError(IndexError::io("read", from, sys(errno))));
      }
      if (n == 0) {
        // Shorter than it was a moment ago: not this pass's photo any more.
        if (auto d = ctx.incoming.discard(device, transfer); !d)
          return std::unexpected(MirrorError(d.error()));
        qor_applog::info(kTarget,
                         "usb mirror: a photo of the Photo home changed while the pass ran");
        return CopyResult::failed;
      }
      const auto bytes = std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n));
      if (auto w = part.write(bytes); !w) return std::unexpected(MirrorError(w.error()));
      if (auto w = reservation->wrote(bytes.size()); !w) {
        // A full drive is a result of its own, kept apart from other failures of the reservation.
        if (w.error().code() == "disk_full") return CopyResult::drive_full;
        return std::unexpected(MirrorError(w.error()));
      }
      at += bytes.size();
      counted += bytes.size();
      ctx.progress.bytes_done += bytes.size();
      if (ctx.options.progress && *ctx.options.progress) (*ctx.options.progress)(ctx.progress);
    }

    auto finished = std::move(part).finish(env.fs, item.hash);
    if (!finished) {
      if (finished.error().get_if<IndexError::HashMismatch>()) {
        // With have at 0 every byte came from the library file in this turn, so no leftovers can
        // be to blame and the copy fails at once.
        if (have > 0 && !retried) {
          // The bytes kept from an earlier pass were not the photo's: the
          // mismatching part is gone, so this starts again from byte 0.
          ctx.progress.bytes_done -= std::min(ctx.progress.bytes_done, counted);
          retried = true;
          continue;
        }
        return CopyResult::failed;
      }
      return std::unexpected(MirrorError(finished.error()));
    }
    staged = std::move(*finished);
  }

  if (env.before_read_back) env.before_read_back(staged->part_path);
  drop_cached(staged->part_path);
  auto read_back = qor_files::hash_file(staged->part_path);
  if (!read_back) return std::unexpected(MirrorError(read_back.error()));
  if (read_back->hash != item.hash || read_back->bytes != expected) {
    qor_applog::warn(kTarget, "usb mirror: a copy did not check out when read back from the drive");
    if (auto d = ctx.incoming.discard(device, transfer); !d)
      return std::unexpected(MirrorError(d.error()));
    return CopyResult::failed;
  }

  // Comes after the read-back, so that a copy that fails its check never costs the drive its old
  // file.
  if (op.replace) {
    const auto now_there = index.get(op.replace->path);
    // The index may have moved on since the plan was made. If the path no longer holds the planned
    // content, nothing is trashed, and DriveNames steps aside to another name.
    if (now_there && now_there->hash == op.replace->hash) {
      if (!present(ctx.device)) return std::unexpected(MirrorError::drive_gone());
      if (auto r =
              trash::DriveTrash(layout_, env).move_in(op.replace->path, op.replace->hash, true);
          !r)
        return std::unexpected(r.error());
      // Must happen before DriveNames looks at the index, or the old entry would still block the
      // name just freed.
      index.remove(op.replace->path);
    }
  }

  if (!present(ctx.device)) return std::unexpected(MirrorError::drive_gone());
  if (auto r = trash::make_folder_beneath(env.fs, layout_.root, folder_part); !r)
    return std::unexpected(MirrorError(r.error()));
  const fs::path folder = trash::join_rel(layout_.root, folder_part);
  DriveNames names(index, folder, folder_part, file_name);
  auto placed = env.fs.place(staged->part_path, folder, names);
  if (!placed) {
    if (placed.error().get_if<IndexError::NamesExhausted>())
      return std::unexpected(MirrorError(IndexError::names_exhausted()));
    return std::unexpected(MirrorError(placed.error()));
  }
  // The name given may be a numbered one, so the index path is built from it and not from
  // op.drive_path.
  const std::string placed_name = placed->filename().string();
  if (!qor_text::is_valid_utf8(placed_name))
    return std::unexpected(MirrorError::invalid("placed file name"));
  const std::string rel = joined(folder_part, placed_name);

  // Set before the status is taken below, since the index must hold the final time; otherwise the
  // next scan would see a change and hash the file again.
  if (item.mtime_ms >= 1 && env.set_file_times) (void)env.fs.set_modified(*placed, item.mtime_ms);
  if (auto r = env.fs.remove_file(staged->meta_path); !r)
    return std::unexpected(MirrorError(r.error()));

  // Length and time come from the drive, not the library: a file system may keep times more
  // coarsely (FAT stores steps of 2 seconds), and scan compares with what the drive reports.
  const auto placed_stat = trash::regular_beneath(layout_.root, rel);
  if (!placed_stat) return std::unexpected(MirrorError::not_found("the copied file"));
  const auto file = qor_files::FileStat::of(*placed_stat);
  index.insert(rel, DriveFile{item.hash, file.len, file.modified_ms});
  return CopyResult::copied;
}

}  // namespace qor_roles::usb
