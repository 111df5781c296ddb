#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "qor/applog/event.hpp"
#include "qor/files/fsutil/flush.hpp"
#include "qor/files/fsutil/write.hpp"
#include "qor/library/incoming/incoming.hpp"

namespace qor_library::incoming {

namespace {

constexpr std::string_view kTarget = "qor_index::incoming";

// How many written bytes may wait in memory before the disk is asked to
// start on them. Without it the whole file waits for the flush at `finish`,
// which then writes it all while the sender waits; with it the disk works
// while the bytes still arrive, and `finish` waits only for the last few.
constexpr std::uint64_t kWriteBehind = 8u << 20;

std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Removal after a mismatch. Its failure must not replace the mismatch: a
// sender told of an I/O error on our side would send the same bad bytes
// again and again, while the files left here are taken by `cleanup`.
void remove_after_mismatch(const qor_files::SafeFs& fs, const std::filesystem::path& path,
                           std::string_view what) {
  if (auto r = fs.remove_file(path); !r) {
    const auto* io = r.error().get_if<IndexError::Io>();
    qor_applog::warn(kTarget,
                     "a refused incoming file could not be removed; the clean-up takes it later",
                     {qor_applog::text("file", what),
                      qor_applog::err("error", io ? io->error : std::error_code())});
  }
}

// Blocks taken ahead past the part's end are let go; the bytes in the file,
// also those of a write that failed half-way, stay.
void give_back_room(int fd) {
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0) (void)::ftruncate(fd, st.st_size);
}

}  // namespace

Transfer::~Transfer() { give_back_room(part_.fd()); }

Result<void> Transfer::write(std::string_view bytes) {
  return write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size()));
}

Result<void> Transfer::write(std::span<const std::uint8_t> bytes) {
  const std::uint64_t after = add_capped(part_.len, bytes.size());
  if (after > meta_.expected_size) {
    return std::unexpected(IndexError(IndexError::SizeMismatch{meta_.expected_size, after}));
  }
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto r = qor_files::fsutil::write_all(part_.fd(), view); !r) {
    return std::unexpected(IndexError::io("write", part_.path, r.error().error_code()));
  }
  part_.hasher.update(bytes);
  part_.len = after;
  if (part_.len - written_back_ >= kWriteBehind) {
    // Only a hint to start writing: whatever it does, `finish` flushes the
    // whole file before anything is acknowledged, so a failure here is
    // left for that flush to report.
    (void)::sync_file_range(part_.fd(), static_cast<off_t>(written_back_),
                            static_cast<off_t>(part_.len - written_back_), SYNC_FILE_RANGE_WRITE);
    written_back_ = part_.len;
  }
  return {};
}

Result<Finished> Transfer::finish(const qor_files::SafeFs& fs, const Hash32& expected) && {
  // The transfer is used up whatever happens: its file closes on return.
  qor_files::PartFile part = std::move(part_);
  if (auto r = qor_files::fsutil::flush::sync_file(part.fd()); !r) {
    give_back_room(part.fd());
    return std::unexpected(IndexError::io("flush", part.path, r.error().error_code()));
  }
  const Hash32 hash = part.hasher.finalize();
  std::optional<Hash32> in_sidecar;
  if (meta_.expected_hash) {
    if (auto h = Hash32::from_str(*meta_.expected_hash); h && meta_.expected_hash->size() == 64)
      in_sidecar = *h;
  }

  std::optional<IndexError> mismatch;
  if (part.len != meta_.expected_size) {
    mismatch = IndexError(IndexError::SizeMismatch{meta_.expected_size, part.len});
  } else if (hash != expected || (in_sidecar && *in_sidecar != hash)) {
    mismatch = IndexError(IndexError::HashMismatch{expected, hash});
  }
  const std::filesystem::path part_path = part.path;
  const std::uint64_t size = part.len;
  { auto close = std::move(part); }

  if (mismatch) {
    remove_after_mismatch(fs, part_path, "part");
    // Even when the part stays, without its sidecar it is never resumed.
    remove_after_mismatch(fs, meta_path_, "sidecar");
    return std::unexpected(std::move(*mismatch));
  }
  return Finished{std::move(meta_), part_path, meta_path_, hash, size, device_};
}

}  // namespace qor_library::incoming
