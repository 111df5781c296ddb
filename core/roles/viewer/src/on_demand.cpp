/*
 * Fetches a preview or an original from a Photo home when this computer lacks it, stores it in the
 * library and answers with the path of the stored file. Both kinds first look the photo up in the
 * catalogue, then ask the source, then store. An original is downloaded into a part file under a
 * disk reservation, finished, put in the cache, and the cache is then trimmed. Fetches of the same
 * original take turns on a lock from ViewerLive. Disk and index work mostly runs on the blocking
 * pool, and failures are brought down to the few kinds of OnDemandError.
 */
#include "qor/roles/viewer/on_demand.hpp"

#include <atomic>
#include <limits>
#include <mutex>

#include "qor/async/blocking.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "qor/media/previews/names.hpp"

namespace qor_roles::viewer {

namespace fs = std::filesystem;
using qor_files::error::IndexError;

// --- Errors

ApiError OnDemandError::api() const {
  // Only the other kind carries its own text to the answer, as an internal error; the rest have
  // fixed wording.
  switch (kind_) {
    case Kind::not_reachable: return ApiError::not_reachable("no Photo home can be reached now");
    case Kind::not_found: return ApiError::not_found("no Photo home has this photo");
    case Kind::disk_full:
      return ApiError::make(507, "disk_full", "this computer's disk is almost full");
    case Kind::no_preview:
      return ApiError::not_found("no preview").with_details({{"reason", "no_preview"}});
    case Kind::other: break;
  }
  return ApiError::internal(text_);
}

std::string OnDemandError::debug() const {
  switch (kind_) {
    case Kind::not_reachable: return "NotReachable";
    case Kind::not_found: return "NotFound";
    case Kind::disk_full: return "DiskFull";
    case Kind::no_preview: return "NoPreview";
    case Kind::other: break;
  }
  return "Other(" + text_ + ")";
}

// Sorts the transfer's errors by what the user can make of them. A home that is busy, refuses or
// lacks the photo counts as not reachable, since another try may succeed; only no_such_photo is
// not found. Bad replies and storage trouble keep their text. fetch_preview handles
// does_not_have_it itself before coming here.
OnDemandError fetch_failed(const FetchError& error) {
  using K = FetchError::Kind;
  switch (error.kind) {
    case K::no_such_photo: return OnDemandError::not_found();
    case K::does_not_have_it:
    case K::busy:
    case K::refused:
    case K::none_reachable:
    case K::connection: return OnDemandError::not_reachable();
    case K::bad_range:
    case K::protocol:
    case K::not_the_photo:
    case K::storage: break;
  }
  return OnDemandError::other(error.text);
}

// --- Helpers

namespace {

// Capped at the signed maximum, so the time still fits where it is kept as a signed number.
std::uint64_t wall_ms(const qor_clock::SharedClock& clock) {
  constexpr auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::min(clock->wall_ms(), cap);
}

// A full disk keeps its own kind, so that the page gets the 507 answer instead of an internal
// error.
OnDemandError stored_error(const IndexError& e) {
  if (e.get_if<IndexError::DiskFull>() != nullptr) return OnDemandError::disk_full();
  return OnDemandError::other(e.message());
}

struct NameAndSize {
  std::string name;
  std::uint64_t size = 0;
};

// The photo's file name and size as this Viewer's catalogue has them.
qor_library::core::Result<std::optional<NameAndSize>> name_and_size(const Library& library,
                                                                    const Hash32& hash) {
  // An unreadable index is an error, while a photo that the catalogue does not have is an empty
  // optional; the callers answer not found only for the second.
  return library.with_index(
      [&](qor_library::index::Index& ix) -> qor_library::core::Result<std::optional<NameAndSize>> {
        auto row = ix.photo(hash);
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::nullopt;
        return NameAndSize{(*row)->original_name, (*row)->size};
      });
}

// Shared by the whole process, and raised once for each transfer ID made.
std::atomic<std::uint64_t> tries{0};

}  // namespace

// Hashes nothing itself: it lines up the photo's hash, the device and two 8-byte numbers, and
// transfer_id makes the ID from them. The attempt number keeps two IDs apart when the same photo
// is asked for twice within one millisecond.
std::string unique_transfer_id(const Hash32& hash, const qor_record::ids::DeviceId& device,
                               std::uint64_t wall_ms) {
  std::vector<std::uint8_t> bytes(hash.bytes.begin(), hash.bytes.end());
  bytes.insert(bytes.end(), device.bytes.begin(), device.bytes.end());
  const std::uint64_t attempt = tries.fetch_add(1);
  for (const std::uint64_t n : {wall_ms, attempt}) {
    // Lowest byte first on every machine: 258 is pushed as 2, 1 and six zeros.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  return qor_library::incoming::transfer_id(qor_library::incoming::kKindOriginal, bytes);
}

std::uint64_t transfer_attempts() { return tries.load(); }

// --- Previews

asio::awaitable<OnDemandResult<fs::path>> fetch_preview(OnDemand handles, Hash32 hash,
                                                        std::uint32_t px) {
  // Only the two stored sizes can be asked for; the check comes first, so another size costs no
  // lookup and no connection.
  if (px != qor_media::previews::kSmallSize && px != qor_media::previews::kLargeSize)
    co_return std::unexpected(OnDemandError::other("preview size"));
  const std::uint8_t kind = px == qor_media::previews::kSmallSize ? 1 : 2;

  auto known_work = [library = handles.library, hash] { return name_and_size(library, hash); };
  auto known = co_await qor_async::run_blocking(std::move(known_work));
  // Three layers are opened in turn: the worker failed, the index could not be read, the photo is
  // not in the catalogue. The same pattern follows the other blocking calls.
  if (!known) co_return std::unexpected(OnDemandError::other(known.error().message()));
  if (!*known) co_return std::unexpected(OnDemandError::other(known->error().message()));
  if (!**known) co_return std::unexpected(OnDemandError::not_found());

  auto source = handles.photo_home_source();
  if (!source) co_return std::unexpected(source.error());
  auto bytes = co_await (*source)->preview(hash, kind);
  if (!bytes) {
    // The photo is known but the home has no preview of it, which is told apart so that the page
    // can show that reason.
    if (bytes.error().kind == FetchError::Kind::does_not_have_it)
      co_return std::unexpected(OnDemandError::no_preview());
    co_return std::unexpected(fetch_failed(bytes.error()));
  }
  // A reply without preview bytes is treated like an unreachable home. The check must come before
  // the bytes are moved out below.
  if (!*bytes) co_return std::unexpected(OnDemandError::not_reachable());

  // Stored before it is served: a preview that could not be kept is not
  // served from memory.
  auto kept_work = [library = handles.library, hash, px,
                    preview = std::move(**bytes)]() -> OnDemandResult<fs::path> {
    if (auto r = library.store_preview_bytes(hash, px, preview); !r)
      return std::unexpected(stored_error(r.error()));
    // The path is asked for again after storing, so the answer names a file that the library
    // itself finds.
    auto path = library.preview_file(hash, px);
    if (!path) return std::unexpected(OnDemandError::other("the preview was not kept"));
    return *path;
  };
  auto kept = co_await qor_async::run_blocking(std::move(kept_work));
  if (!kept) co_return std::unexpected(OnDemandError::other(kept.error().message()));
  co_return std::move(*kept);
}

// --- Originals

namespace {

using Part = std::unique_ptr<qor_library::incoming::Transfer>;

// Whether the part's files were made, and whether its request went away;
// one lock, so that a part made after the request went is not left behind
// by either side.
struct PartClaim {
  std::mutex mu;
  bool made = false;
  bool abandoned = false;
};

// A part whose request was dropped could never be resumed (each attempt has
// a transfer ID of its own), so it goes at once instead of filling the disk
// until the part files expire: its descriptor closes, then the files go on
// the blocking pool. A part still being made then is removed by its maker.
class DiscardIfDropped {
 public:
  // The part is held by reference, so it must outlive this guard: receive declares it first, and
  // locals are destroyed in reverse order.
  DiscardIfDropped(asio::any_io_executor ex, Library library, qor_record::ids::DeviceId device,
                   std::string transfer, std::shared_ptr<PartClaim> claim, Part& part)
      : ex_(std::move(ex)),
        library_(std::move(library)),
        device_(device),
        transfer_(std::move(transfer)),
        claim_(std::move(claim)),
        part_(part) {}
  DiscardIfDropped(const DiscardIfDropped&) = delete;
  DiscardIfDropped& operator=(const DiscardIfDropped&) = delete;
  ~DiscardIfDropped() {
    if (!armed_) return;
    bool made = false;
    {
      // Marking the request as gone and reading made happen under one lock. If the part was made,
      // this side removes it; if not, the maker will find abandoned set and remove it. Exactly one
      // of them does so.
      std::lock_guard lock(claim_->mu);
      claim_->abandoned = true;
      made = claim_->made;
    }
    if (!made) return;
    part_.reset();
    // A destructor cannot await, so the removal is handed to the pool with its own library handle,
    // device and ID; nothing in it refers to the coroutine that is going away.
    qor_async::blocking_pool_of(ex_).submit(
        [library = std::move(library_), device = device_, transfer = std::move(transfer_)] {
          (void)library.incoming().discard(device, transfer);
        });
  }
  void disarm() { armed_ = false; }

 private:
  asio::any_io_executor ex_;
  Library library_;
  qor_record::ids::DeviceId device_;
  std::string transfer_;
  std::shared_ptr<PartClaim> claim_;
  Part& part_;
  bool armed_ = true;
};

// A part file being written and the room it holds; on failure the part and
// its sidecar go.
asio::awaitable<OnDemandResult<qor_library::incoming::Finished>> receive(const OnDemand& handles,
                                                                         const Hash32& hash,
                                                                         const NameAndSize& known,
                                                                         Download& download) {
  // Room for the whole file is asked for before the part is made, so a download that cannot fit
  // leaves no files behind.
  auto accepted = handles.library.disk_guard().accept(download.size());
  if (!accepted) co_return std::unexpected(OnDemandError::disk_full());
  std::optional<qor_library::diskguard::Reservation> room(std::move(*accepted));
  const std::uint64_t now = wall_ms(handles.clock);
  qor_library::incoming::PartMeta meta;
  meta.transfer = unique_transfer_id(hash, handles.device, now);
  meta.purpose = "view";
  meta.source = handles.device.text();
  meta.file_name = known.name;
  meta.expected_size = download.size();
  meta.expected_hash = hash.text();
  meta.kind = "original";
  meta.created_ms = now;
  meta.updated_ms = now;
  // Copied out, since meta is moved into the worker while the ID is still needed for discarding.
  const std::string transfer = meta.transfer;
  const auto& incoming = handles.library.incoming();
  auto claim = std::make_shared<PartClaim>();
  // Empty until the worker has made the transfer; it must stand before the guard, which refers to
  // it.
  Part part;
  DiscardIfDropped dropped(co_await asio::this_coro::executor, handles.library, handles.device,
                           transfer, claim, part);
  auto begun_work = [library = handles.library, device = handles.device, meta = std::move(meta),
                     now, claim]() mutable -> qor_library::core::Result<Part> {
    // Held through the whole of begin, so a request dropped meanwhile waits here in the guard's
    // destructor and then sees made set, or has already set abandoned before begin starts.
    std::lock_guard lock(claim->mu);
    auto t = library.incoming().begin(device, std::move(meta), now);
    if (!t) return std::unexpected(t.error());
    if (claim->abandoned) {
      // Its request went away while it was being made.
      const std::string id = t->meta().transfer;
      { auto closing = std::move(*t); }
      (void)library.incoming().discard(device, id);
      return std::unexpected(qor_files::error::IndexError(
          qor_files::error::IndexError::Invalid{"the request went away"}));
    }
    claim->made = true;
    return std::make_unique<qor_library::incoming::Transfer>(std::move(*t));
  };
  auto begun = co_await qor_async::run_blocking(std::move(begun_work));
  if (!begun) co_return std::unexpected(OnDemandError::other(begun.error().message()));
  // The guard is still armed on this return, but made is false when begin failed, so it finds
  // nothing to remove.
  if (!*begun) co_return std::unexpected(OnDemandError::other(begun->error().message()));
  part = std::move(**begun);

  std::optional<OnDemandError> failed;
  // Ends in three ways: the source fails, an empty chunk marks the end, or writing fails. Each
  // chunk is written first and then counted against the reservation with wrote, and a refusal
  // there is reported as a full disk.
  while (!failed) {
    auto chunk = co_await download.next();
    if (!chunk) {
      failed = fetch_failed(chunk.error());
      break;
    }
    if (!*chunk) break;
    if (auto w = part->write(std::span<const std::uint8_t>(**chunk)); !w) {
      failed = OnDemandError::other(w.error().message());
    } else if (auto r = room->wrote((*chunk)->size()); !r) {
      failed = OnDemandError::disk_full();
    }
  }
  // No await lies between the end of the loop and this line. From here on the part is either
  // discarded just below or moved into the finishing worker, so the guard must no longer touch it.
  dropped.disarm();
  if (failed) {
    // The descriptor closes before the files go.
    part.reset();
    (void)incoming.discard(handles.device, transfer);
    co_return std::unexpected(std::move(*failed));
  }
  // The bytes are on the disk by now, so the reservation is given back before the part is
  // finished.
  room.reset();
  // The worker owns the part from here, so finishing does not depend on this coroutine's locals.
  auto finished_work = [part = std::move(part), files = handles.library.safe_fs(), hash]() mutable {
    return std::move(*part).finish(files, hash);
  };
  auto finished = co_await qor_async::run_blocking(std::move(finished_work));
  if (!finished) co_return std::unexpected(OnDemandError::other(finished.error().message()));
  if (!*finished) co_return std::unexpected(OnDemandError::other(finished->error().message()));
  co_return std::move(**finished);
}

}  // namespace

// To be called with the photo's fetch lock held, as fetch_original does. The local file is looked
// for first: a request that waited for the lock finds what the one before it stored and downloads
// nothing.
asio::awaitable<OnDemandResult<fs::path>> fetch_original_locked(OnDemand handles, Hash32 hash) {
  auto here_work = [library = handles.library, hash] { return library.local_original(hash); };
  auto here = co_await qor_async::run_blocking(std::move(here_work));
  if (!here) co_return std::unexpected(OnDemandError::other(here.error().message()));
  if (!*here) co_return std::unexpected(OnDemandError::other(here->error().message()));
  if (**here) co_return std::move(***here);

  auto known_work = [library = handles.library, hash] { return name_and_size(library, hash); };
  auto known = co_await qor_async::run_blocking(std::move(known_work));
  if (!known) co_return std::unexpected(OnDemandError::other(known.error().message()));
  if (!*known) co_return std::unexpected(OnDemandError::other(known->error().message()));
  if (!**known) co_return std::unexpected(OnDemandError::not_found());
  const NameAndSize photo = ***known;

  auto source = handles.photo_home_source();
  if (!source) co_return std::unexpected(source.error());
  auto download = co_await (*source)->original(hash);
  if (!download) co_return std::unexpected(fetch_failed(download.error()));
  // Checked before any room is reserved: if the catalogue has 5000 bytes and the home offers 4999,
  // the fetch ends here with no part made.
  if ((*download)->size() != photo.size) {
    co_return std::unexpected(
        OnDemandError::other("the Photo home's file is not the size the catalogue has"));
  }
  auto finished = co_await receive(handles, hash, photo, **download);
  if (!finished) co_return std::unexpected(finished.error());

  auto stored_work = [library = handles.library, finished = std::move(*finished),
                      name = photo.name]() mutable {
    return library.store_cached_original(std::move(finished), name);
  };
  auto stored = co_await qor_async::run_blocking(std::move(stored_work));
  if (!stored) co_return std::unexpected(OnDemandError::other(stored.error().message()));
  if (!*stored) co_return std::unexpected(OnDemandError::other(stored->error().message()));

  // The cache is trimmed before the answer; what the trim meets does not
  // change it.
  std::set<Hash32> keep = handles.kept_photos ? handles.kept_photos() : std::set<Hash32>{};
  // The photo just stored joins the kept ones, so that the trim does not take away the file whose
  // path is about to be returned, even with a limit of 0.
  keep.insert(hash);
  auto trim_work = [library = handles.library, keep = std::move(keep)] {
    return library.evict_cache(cache_limit_bytes(library.settings().view_cache_gb), keep)
        .has_value();
  };
  (void)co_await qor_async::run_blocking(std::move(trim_work));
  co_return std::move(**stored);
}

// Lets one fetch per photo run at a time; different photos do not wait for each other.
asio::awaitable<OnDemandResult<fs::path>> fetch_original(OnDemand handles, Hash32 hash) {
  auto lock = handles.live.fetch_lock(hash);
  // Only a starting value, since the result has to outlive the block that holds the permit; the
  // fetch replaces it.
  OnDemandResult<fs::path> result = std::unexpected(OnDemandError::not_reachable());
  {
    auto permit = co_await lock->acquire();
    result = co_await fetch_original_locked(handles, hash);
  }
  // The pointer goes before fetch_done, which erases the entry only when the table's is the last
  // one. With a second request waiting, the count is still 2 and the entry stays; that request
  // clears it when it ends.
  lock.reset();
  handles.live.fetch_done(hash);
  co_return result;
}

// --- The media route's answers

asio::awaitable<std::expected<fs::path, ApiError>> viewer_open_preview(OnDemand handles,
                                                                       Hash32 hash,
                                                                       std::uint32_t px) {
  // The full error kinds stop here: the route gets only the ApiError made from them.
  auto r = co_await fetch_preview(std::move(handles), hash, px);
  if (!r) co_return std::unexpected(r.error().api());
  co_return std::move(*r);
}

// Waits for the whole original to be stored before answering, since the answer is the path of a
// finished file.
asio::awaitable<std::expected<fs::path, ApiError>> viewer_open_original(OnDemand handles,
                                                                        Hash32 hash) {
  auto r = co_await fetch_original(std::move(handles), hash);
  if (!r) co_return std::unexpected(r.error().api());
  co_return std::move(*r);
}

}  // namespace qor_roles::viewer
