// Copies back from drives: the refusal asked before an automatic fetch-back,
// the two roads (automatic and asked for), and the put-back that streams
// the copy into a part file, hashing it on the way, before the replica
// store places it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "inner.hpp"
#include "qor/library/core/drive_read.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "qor/library/replica/paths.hpp"
#include "store_parts.hpp"

namespace qor_library::core {

namespace fs = std::filesystem;
using qor_record::ids::Hash32;

namespace drive_back {

// 1 << 20 is 1,048,576 bytes, the most one read asks for and the size of the copy buffer.
constexpr std::size_t kPiece = 1 << 20;

namespace {
// Call this straight after the failing call, since a later system call may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }
}  // namespace

OpenCopy::~OpenCopy() {
  // A negative descriptor means there is nothing to close.
  if (fd_ >= 0) ::close(fd_);
}

// Size and time come from fstat on the open descriptor, not from the path, so they describe the
// very file that put_back will read even if the path is replaced meanwhile.
Result<OpenCopy> open_copy(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IndexError::io("read", path, last_error()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The error is saved before close, which can set errno itself.
    const auto e = last_error();
    ::close(fd);
    return std::unexpected(IndexError::io("read", path, e));
  }
  const auto facts = qor_files::FileStat::of(st);
  return OpenCopy(fd, facts.len, facts.modified_ms);
}

}  // namespace drive_back

namespace {

IndexError not_in_person_folder() {
  return IndexError(IndexError::Invalid{"a file's path is not inside a person folder"});
}

}  // namespace

// Gives the reason not to fetch back, or nullopt when the fetch may go on. The order decides which
// reason wins: a pause hides the other two, and a deletion is reported before the missing status
// is looked at.
Result<std::optional<drive_back::Refusal>> Library::fetch_back_refusal(const Hash32& hash) const {
  if (mass_change_paused()) return drive_back::Refusal(drive_back::Paused{});
  bool listed = false;
  {
    // The lock covers just the lookup and is released before the index is asked, so the two are
    // not held together here.
    std::lock_guard lock(inner_->deleted_mu);
    listed = inner_->deleted_list.contains(hash);
  }
  auto photo = with_index([&](qor_library::index::Index& ix) { return ix.photo(hash); });
  if (!photo) return std::unexpected(photo.error());
  // Either record of a deletion is enough: a listed hash is refused even when the index has no row
  // for it or gives another status.
  if (listed || (*photo && (*photo)->status == qor_library::index::photo_status::kDeletedHere))
    return drive_back::Refusal(drive_back::WasDeletedHere{});
  // A hash the index does not know counts as not missing, so the automatic road brings back only
  // photos it has on record as missing.
  if (!*photo || (*photo)->status != qor_library::index::photo_status::kMissing)
    return drive_back::Refusal(drive_back::NotMissing{});
  return std::nullopt;
}

// The automatic road: it refuses first, then opens the copy, then puts it back at its old place if
// the index remembers one, else at the fallback path.
Result<drive_back::FetchBack> Library::fetch_back_from_copy(
    const Hash32& hash, const fs::path& copy, std::string_view fallback,
    const qor_record::ids::DeviceId& device) const {
  const auto as_fetch_back = [](const drive_back::Refusal& r) {
    return std::visit([](auto v) { return drive_back::FetchBack(v); }, r);
  };
  auto refused = fetch_back_refusal(hash);
  if (!refused) return std::unexpected(refused.error());
  if (*refused) return as_fetch_back(**refused);
  auto open = drive_back::open_copy(copy);
  if (!open) return std::unexpected(open.error());
  // Asked a second time because a pause or a deletion may have arrived while the copy was being
  // opened.
  refused = fetch_back_refusal(hash);
  if (!refused) return std::unexpected(refused.error());
  if (*refused) return as_fetch_back(**refused);

  auto old_path =
      with_index([&](qor_library::index::Index& ix) -> Result<std::optional<std::string>> {
        auto rows = ix.files_by_hash(hash);
        if (!rows) return std::unexpected(rows.error());
        for (const auto& row : *rows) {
          const bool place = row.area == qor_library::index::file_area::kPersonFolder ||
                             row.area == qor_library::index::file_area::kElsewhere;
          const bool went = row.state == qor_library::index::file_state::kGone ||
                            row.state == qor_library::index::file_state::kMissing;
          // The first row that once lay in a person folder or elsewhere and is now gone or missing
          // gives the old path. A path without a slash is passed over, because put_back reads the
          // first folder name to find the owner.
          if (place && went && row.rel_path.find('/') != std::string::npos) return row.rel_path;
        }
        return std::nullopt;
      });
  if (!old_path) return std::unexpected(old_path.error());
  const std::string path = old_path->value_or(std::string(fallback));
  // The folder is replaced only when the fallback is used: a path from this index keeps its own
  // folder, while the fallback's first folder may be named differently here. The last argument
  // marks the request as automatic.
  auto put = put_back(hash, *open, path, !old_path->has_value(), device, false);
  if (!put) return std::unexpected(put.error());
  return std::visit(
      [](auto& v) -> drive_back::FetchBack {
        using V = std::decay_t<decltype(v)>;
        // The file turned up between the refusal check and the store. For this caller that is the
        // same answer as a photo that was not missing.
        if constexpr (std::is_same_v<V, drive_back::AlreadyHere>) {
          return drive_back::NotMissing{};
        } else {
          return std::move(v);
        }
      },
      *put);
}

// The asked-for road: it skips the refusal check, so a pause, a deletion or a status other than
// missing does not stop it here. It ends early only if an original is already present, and then
// the copy is not opened.
Result<drive_back::BackFromCopy> Library::take_back_from_copy(
    const Hash32& hash, const fs::path& copy, std::string_view drive_path,
    const qor_record::ids::DeviceId& device) const {
  auto here = original_file(hash);
  if (!here) return std::unexpected(here.error());
  if (*here) return drive_back::AlreadyHere{};
  auto open = drive_back::open_copy(copy);
  if (!open) return std::unexpected(open.error());
  // The drive's path always has its owner folder replaced when the person is known, and the last
  // argument tells the replica store that the person asked.
  auto put = put_back(hash, *open, drive_path, true, device, true);
  if (!put) return std::unexpected(put.error());
  // A deletion is no ordinary outcome on this road, so it becomes an error before the visit below.
  if (std::holds_alternative<drive_back::WasDeletedHere>(*put)) {
    return std::unexpected(
        IndexError(IndexError::Invalid{"a restore the person asked for was refused as deleted"}));
  }
  return std::visit(
      [](auto& v) -> drive_back::BackFromCopy {
        using V = std::decay_t<decltype(v)>;
        // The visitor has to compile for each alternative of the variant, including the one
        // already returned as an error.
        if constexpr (std::is_same_v<V, drive_back::WasDeletedHere>) {
          return drive_back::AlreadyHere{};  // handled above
        } else {
          return std::move(v);
        }
      },
      *put);
}

// Shared end of both roads. It settles the target path and owner, reserves room, streams the copy
// into an incoming transfer, finishes that against the expected hash and hands it to the replica
// store. Lack of room and a refusal as deleted come back as values, other failures as errors.
Result<drive_back::PutBack> Library::put_back(const Hash32& hash, drive_back::OpenCopy& copy,
                                              std::string_view rel_path, bool replace_folder,
                                              const qor_record::ids::DeviceId& device,
                                              bool asked) const {
  auto safe = qor_library::replica::safe_rel_path(rel_path);
  if (!safe) return std::unexpected(not_in_person_folder());
  auto photo = with_index([&](qor_library::index::Index& ix) { return ix.photo(hash); });
  if (!photo) return std::unexpected(photo.error());
  const auto owners = folders();
  std::optional<qor_record::ids::PersonId> person;
  // The person on the photo's row wins; the folder name is consulted only when the row is absent
  // or names nobody.
  if (*photo && (*photo)->person) {
    person = (*photo)->person;
  } else {
    person = owners.person_by_folder(safe->folders.front());
  }
  if (replace_folder && person) {
    // With "Anna/2020/a.jpg" and a current folder "Anna B", the target becomes "Anna
    // B/2020/a.jpg". If the person has no folder here, the name from the path stays.
    if (auto current = owners.person_folder(*person)) safe->folders.front() = *current;
  }
  std::string target;
  for (const auto& f : safe->folders) target += f + "/";
  target += safe->file;

  qor_library::replica::ReplicaItem item;
  item.hash = hash;
  item.rel_path = target;
  item.size = copy.size();
  item.person = person;
  item.mtime_ms = copy.modified_ms();
  // Without a row the item goes on with just its hash, path, size, person and file time.
  if (*photo) {
    const auto& row = **photo;
    item.capture_ms = row.capture_ms.value_or(0);
    item.capture_offset_min = row.capture_offset_min;
    item.capture_local = row.capture_local;
    item.media = row.media;
    item.source_device = row.source_device;
    // A position needs both halves; one alone is dropped.
    if (row.lat_e7 && row.lon_e7) item.coords.emplace(*row.lat_e7, *row.lon_e7);
    item.width = row.width;
    item.height = row.height;
    item.duration_ms = row.duration_ms;
  }

  // Turns a full disk into a NoRoom value with its three figures, and leaves any other error to
  // the caller. It serves both the reservation and the copy loop.
  const auto no_room = [](const IndexError& e) -> std::optional<drive_back::NoRoom> {
    if (const auto* full = e.get_if<IndexError::DiskFull>())
      return drive_back::NoRoom{full->needed, full->free, full->reserve};
    return std::nullopt;
  };
  // Room for the whole copy is reserved before a transfer begins, so a refusal here leaves no part
  // file behind.
  auto reservation = disk_guard().accept(copy.size());
  if (!reservation) {
    if (auto r = no_room(reservation.error())) return *r;
    return std::unexpected(reservation.error());
  }

  const std::int64_t now = store_parts::wall_now(inner_->config.clock);
  // fetch_add returns the count before adding, hence the + 1. The counter keeps ids apart when the
  // same hash is tried twice in one millisecond: the texts then end in "|1" and "|2".
  const auto tries = drive_back::TRIES.fetch_add(1, std::memory_order_relaxed) + 1;
  qor_library::incoming::PartMeta meta;
  meta.transfer = qor_library::incoming::transfer_id(
      1, "copy|" + hash.text() + "|" + std::to_string(now) + "|" + std::to_string(tries));
  meta.purpose = "replica";
  meta.source = device.text();
  meta.source_modified_ms = copy.modified_ms();
  meta.file_name = safe->file;
  meta.expected_size = copy.size();
  meta.expected_hash = hash.text();
  meta.kind = "original";
  if (person) meta.person = person->text();
  meta.created_ms = static_cast<std::uint64_t>(now);
  meta.updated_ms = static_cast<std::uint64_t>(now);
  // Copied out now because meta is moved into begin, and the discard after a failed copy still
  // needs the id.
  const std::string transfer_id = meta.transfer;
  auto transfer = incoming().begin(device, std::move(meta), static_cast<std::uint64_t>(now));
  if (!transfer) return std::unexpected(transfer.error());

  const auto copied = [&]() -> Result<void> {
    std::vector<std::uint8_t> buffer(drive_back::kPiece, 0);
    std::uint64_t total = 0;
    // Loaded once, so one copy uses the same reader from start to end; when it is null, the plain
    // system read is used.
    const auto reader = drive_back::PIECE_READER.load();
    for (;;) {
      const ssize_t n = reader ? reader(copy.fd(), buffer.data(), buffer.size())
                               : ::read(copy.fd(), buffer.data(), buffer.size());
      if (n < 0) {
        // A signal interrupted the read before it delivered anything, so it is simply tried again.
        if (errno == EINTR) continue;
        return std::unexpected(IndexError::io("read", "the backup copy",
                                              std::error_code(errno, std::generic_category())));
      }
      // The end of the file ends the loop without comparing lengths; a copy that stops early goes
      // on to finish, which is given the expected hash.
      if (n == 0) return {};
      const auto got = static_cast<std::uint64_t>(n);
      // Checked before writing, so a file that grew after it was opened cannot put more than the
      // reserved size into the part file. For 1,500,000 bytes the pieces 1,048,576 and 451,424
      // pass, and one byte more gives SizeMismatch.
      if (total + got > copy.size())
        return std::unexpected(IndexError(IndexError::SizeMismatch{copy.size(), total + got}));
      if (auto w = transfer->write(std::span<const std::uint8_t>(buffer.data(), got)); !w) return w;
      total += got;
      // Reported after each written piece, so the reservation follows what is really on disk; its
      // error ends the copy like a failed write.
      if (auto r = reservation->wrote(got); !r) return r;
    }
  }();
  if (!copied) {
    (void)incoming().discard(device, transfer_id);
    if (auto r = no_room(copied.error())) return *r;
    return std::unexpected(copied.error());
  }
  // The room not written is given back when the reservation goes.
  { const auto done = std::move(*reservation); }
  auto finished = std::move(*transfer).finish(safe_fs(), hash);
  if (!finished) return std::unexpected(finished.error());
  // The store has the last word on a deletion that arrived during the copy, and asked tells it
  // which road this was.
  auto stored = store_replica_inner(std::move(*finished), item, asked);
  if (!stored) return std::unexpected(stored.error());
  // Any outcome other than Stored is reported as deleted here. The path returned is the one the
  // store chose, which need not be the target asked for.
  if (const auto* s = std::get_if<StoreOutcome::Stored>(&stored->value)) {
    if (s->already_here) return drive_back::AlreadyHere{};
    return drive_back::Stored{s->rel_path};
  }
  return drive_back::WasDeletedHere{};
}

}  // namespace qor_library::core
