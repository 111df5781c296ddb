// Blob answers: previews read whole (at most 4 MiB) with their BLAKE3 in
// the header, originals checked against the size the index records and
// streamed from a blocking reader through 4 chunks of 64 KiB, every write
// under the write limit and the least rate per window.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/notify.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/transfer/fetch/fetch.hpp"

namespace qor_transfer::fetch {

namespace {

using fetch_msg::BlobHeader;
namespace blob_kind = fetch_msg::blob_kind;

// An open file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so one descriptor has one owner and is closed once. Declaring the
  // moves also takes away copying.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    // Zero is a valid descriptor, so only negative values count as empty. Setting -1 afterwards
    // makes a second reset, or the destructor after it, do nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A file opened with its size, or why not.
struct Opened {
  Fd fd;
  std::uint64_t size = 0;
};
enum class OpenFault : std::uint8_t { missing, other };

// Size and type come from fstat on the open descriptor and not from the path, so they describe the
// very file that is read later, even if the path is replaced meanwhile. Only ENOENT counts as
// missing, which the callers answer as not_here; every other fault becomes io_error.
std::expected<Opened, OpenFault> open_sized(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno == ENOENT ? OpenFault::missing : OpenFault::other);
  // The descriptor gets its owner before the checks below, so their early return closes it.
  Opened o{Fd(fd), 0};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(OpenFault::other);
  o.size = static_cast<std::uint64_t>(st.st_size);
  return o;
}

// A preview read whole with its hash, or over the limit.
struct PreviewRead {
  bool over = false;
  std::vector<std::uint8_t> bytes;
  Hash32 hash{};
};

// Runs on the blocking pool. A file over the limit is not an error: it comes back as a value with
// `over` set and no bytes, so the caller can log it and answer not_here.
std::expected<PreviewRead, OpenFault> read_preview(const std::filesystem::path& path) {
  auto opened = open_sized(path);
  if (!opened) return std::unexpected(opened.error());
  PreviewRead out;
  if (opened->size > kMaxPreview) {
    out.over = true;
    return out;
  }
  // One byte more than the limit shows a file that grew since its size.
  out.bytes.resize(kMaxPreview + 1);
  std::size_t got = 0;
  while (got < out.bytes.size()) {
    const ssize_t n = ::read(opened->fd.get(), out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(OpenFault::other);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxPreview) {
    out.over = true;
    out.bytes.clear();
    return out;
  }
  // Cut to what was really read before hashing, so that the hash and the lengths in the header
  // cover the same bytes, even if the file shrank after fstat.
  out.bytes.resize(got);
  out.hash = qor_record::crypto::blake3_256(out.bytes);
  return out;
}

// One item the original's reader hands over: bytes, or the error that
// ended it (the file ending early is its own kind).
struct ChunkItem {
  // Empty whenever `fault` is set: a fault travels through the pipe as an item of its own, behind
  // the bytes read before it.
  std::vector<std::uint8_t> bytes;
  enum class Fault : std::uint8_t { none, io, ended_early } fault = Fault::none;
};

// A bounded hand-over from the blocking reader to the writing task: the
// reader waits for room, the task for items.
class ChunkPipe {
 public:
  explicit ChunkPipe(std::size_t room) : room_(room) {}

  // Blocks while full; false once the taking side is gone.
  bool put(ChunkItem item) {
    {
      std::unique_lock lock(mu_);
      has_room_.wait(lock, [&] { return closed_ || items_.size() < room_; });
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
  }
  // Items already queued stay and are still taken; only an empty queue together with `ended_`
  // tells the taker that it is finished.
  void end() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    ready_.notify_one();
  }
  // The taking side is gone: a waiting reader returns.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // Frees the queued pieces at once. `closed_` is checked before the room, so a later put
      // cannot fill the queue again.
      items_.clear();
    }
    has_room_.notify_all();
  }
  // The next item; none once the reader ended and everything was taken.
  asio::awaitable<std::optional<ChunkItem>> take() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          ChunkItem item = std::move(items_.front());
          items_.pop_front();
          has_room_.notify_one();
          co_return item;
        }
        // Checked after the queue, so a last piece or a fault put just before end() is not lost.
        if (ended_) co_return std::nullopt;
      }
      // The lock's scope has closed by now: a mutex held across the suspension would block the
      // reader and might be released on another thread.
      co_await ready_.notified();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable has_room_;
  std::deque<ChunkItem> items_;
  std::size_t room_;
  bool closed_ = false;
  bool ended_ = false;
  qor_async::Notify ready_;
};

// Reads `count` bytes from `start` into the pipe, at most 64 KiB a chunk.
void read_original(Fd fd, std::uint64_t start, std::uint64_t count,
                   const std::shared_ptr<ChunkPipe>& pipe) {
  if (start != 0 && ::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
    (void)pipe->put(ChunkItem{{}, ChunkItem::Fault::io});
    pipe->end();
    return;
  }
  std::uint64_t left = count;
  while (left > 0) {
    // A new buffer each round, since the last one was moved into the pipe. With full reads,
    // 2,500,000 bytes go out as 1,048,576, 1,048,576 and 402,848; a short read simply makes a
    // smaller piece.
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk)));
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      (void)pipe->put(ChunkItem{{}, ChunkItem::Fault::io});
      break;
    }
    // End of file while bytes are still owed: the file became shorter after its size was taken,
    // and the header has already promised the full length.
    if (n == 0) {
      (void)pipe->put(ChunkItem{{}, ChunkItem::Fault::ended_early});
      break;
    }
    buf.resize(static_cast<std::size_t>(n));
    left -= static_cast<std::uint64_t>(n);
    if (!pipe->put(ChunkItem{std::move(buf), ChunkItem::Fault::none})) break;
  }
  pipe->end();
}

asio::awaitable<bool> write_header(qor_quic::SendStream& send, const BlobHeader& header) {
  auto written = co_await qor_net::frame::write_frame(send, header.to_map());
  co_return written.has_value();
}

asio::awaitable<void> preview_blob(const fetch_msg::GetBlob& ask, qor_quic::SendStream& send,
                                   const Shared& shared, const BlobFile& file) {
  const auto type = photosource::kind::get_blob;
  // Lambdas are built before the co_await: a capturing lambda handed to a
  // coroutine as a temporary is not safe with this compiler.
  auto op = [path = file.path] { return read_preview(path); };
  // The result has two layers: the outer one is empty when the pool job itself gave no result, the
  // inner one holds what read_preview reported.
  auto read = co_await qor_async::run_blocking(std::move(op));
  if (!read) {
    co_await send_error(send, ErrorCode::io_error, type);
    co_return;
  }
  if (!*read) {
    if (read->error() == OpenFault::missing) {
      co_await blob_status(send, BlobHeader::not_here);
      co_return;
    }
    {
      co_await send_error(send, ErrorCode::io_error, type);
      co_return;
    }
  }
  // Refers into `read`, which lives in this coroutine's frame and so keeps the bytes valid until
  // the last write.
  PreviewRead& p = **read;
  if (p.over) {
    qor_applog::warn(kLog, "a preview over the size limit: not sent",
                     {qor_applog::text("peer", shared.peer_short)});
    {
      co_await blob_status(send, BlobHeader::not_here);
      co_return;
    }
  }
  BlobHeader header;
  header.hash = p.hash;
  // The hash is computed from the file on each request, so the asker's copy is compared with the
  // preview as it is now. An absent `have` never matches.
  if (ask.have == p.hash) {
    header.status = BlobHeader::unchanged;
    if (co_await write_header(send, header)) (void)send.finish();
    co_return;
  }
  header.status = BlobHeader::whole;
  header.media_type = file.media_type.value_or("image/jpeg");
  header.total = p.bytes.size();
  header.length = p.bytes.size();
  if (!co_await write_header(send, header)) co_return;
  Progress progress{0, shared.clock->monotonic()};
  if (co_await write_bytes(shared, send, progress, p.bytes)) (void)send.finish();
}

asio::awaitable<void> original_blob(const fetch_msg::GetBlob& ask, qor_quic::SendStream& send,
                                    const Shared& shared, const BlobFile& file) {
  const auto type = photosource::kind::get_blob;
  auto op = [path = file.path] { return open_sized(path); };
  auto opened = co_await qor_async::run_blocking(std::move(op));
  if (!opened) {
    co_await send_error(send, ErrorCode::io_error, type);
    co_return;
  }
  if (!*opened) {
    if (opened->error() == OpenFault::missing) {
      {
        co_await blob_status(send, BlobHeader::not_here);
        co_return;
      }
    }
    {
      co_await send_error(send, ErrorCode::io_error, type);
      co_return;
    }
  }
  // Moves the descriptor out of the result, leaving -1 behind, so that it can later be handed to
  // the reader.
  Opened o = std::move(**opened);
  // Without a recorded size there is nothing to compare and the file goes on to be sent.
  if (file.recorded_size && *file.recorded_size != o.size) {
    o.fd.reset();
    qor_applog::warn(kLog, "an original changed on disk: not sent",
                     {qor_applog::text("peer", shared.peer_short)});
    {
      co_await blob_status(send, BlobHeader::not_here);
      co_return;
    }
  }
  // Measured against the size of the open file, so an accepted range lies within what fstat saw.
  const auto range = range_of(ask.first, ask.end, o.size);
  if (!range) {
    co_await blob_status(send, BlobHeader::bad_range);
    co_return;
  }
  BlobHeader header;
  header.hash = ask.hash;
  // Only a whole request can be answered unchanged; an asker for a part gets its bytes even when
  // it names the same hash.
  if (range->whole && ask.have == ask.hash) {
    header.status = BlobHeader::unchanged;
    if (co_await write_header(send, header)) (void)send.finish();
    co_return;
  }
  header.status = range->whole ? BlobHeader::whole : BlobHeader::part;
  header.media_type = file.media_type;
  header.total = o.size;
  header.offset = range->whole ? 0 : range->start;
  header.length = range->end - range->start;
  if (!co_await write_header(send, header)) co_return;

  const auto ex = co_await asio::this_coro::executor;
  auto pipe = std::make_shared<ChunkPipe>(kChunksAhead);
  // Closed on every way out, an abort of this task included, so that the
  // reader never waits for room that nobody makes.
  struct CloseOnExit {
    std::shared_ptr<ChunkPipe> pipe;
    ~CloseOnExit() { pipe->close(); }
  } closer{pipe};
  // The descriptor moves to the job, which may outlive this task, and the job's own share of the
  // pipe keeps that alive too. Fd is move-only, so the shared pointer is what lets the closure be
  // copied.
  qor_async::blocking_pool_of(ex).submit(
      [fd = std::make_shared<Fd>(std::move(o.fd)), pipe, start = range->start,
       count = *header.length]() mutable { read_original(std::move(*fd), start, count, pipe); });
  const auto began = shared.clock->monotonic();
  std::uint64_t sent = 0;
  // The first rate window opens before the first piece is read, so time spent waiting for the disk
  // counts against the rate as well.
  Progress progress{0, began};
  bool ok = true;
  for (;;) {
    auto item = co_await pipe->take();
    if (!item) break;
    // The header is already out and raw bytes follow it, so an error message no longer fits in the
    // stream; a reset with a code is how the asker learns that the blob is incomplete.
    if (item->fault != ChunkItem::Fault::none) {
      (void)send.reset(item->fault == ChunkItem::Fault::ended_early
                           ? ErrorCode::changed_on_source.code()
                           : ErrorCode::io_error.code());
      ok = false;
      break;
    }
    if (!co_await write_bytes(shared, send, progress, item->bytes)) {
      ok = false;
      break;
    }
    sent += item->bytes.size();
  }
  if (!ok) co_return;
  (void)send.finish();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      shared.clock->monotonic().saturating_since(began))
                      .count();
  qor_applog::debug(kLog, "an original was sent",
                    {qor_applog::text("peer", shared.peer_short), qor_applog::num("bytes", sent),
                     qor_applog::num("ms", ms)});
}

}  // namespace

// The end is exclusive and a missing side means the file's edge. For 1000 bytes, start 200 alone
// gives 200 to 1000, a part; 0 to 1000 counts as whole; start 1000 gives none. An empty file can
// only be asked for without a range, since 0 to 0 is refused.
std::optional<ByteRange> range_of(std::optional<std::uint64_t> start,
                                  std::optional<std::uint64_t> end, std::uint64_t size) {
  if (!start && !end) return ByteRange{0, size, true};
  const std::uint64_t s = start.value_or(0);
  const std::uint64_t e = end.value_or(size);
  if (e > size || s >= e) return std::nullopt;
  return ByteRange{s, e, s == 0 && e == size};
}

asio::awaitable<void> blob_status(qor_quic::SendStream& send, std::uint64_t status) {
  BlobHeader header;
  header.status = status;
  if (co_await write_header(send, header)) (void)send.finish();
}

asio::awaitable<bool> write_bytes(const Shared& shared, qor_quic::SendStream& send,
                                  Progress& progress, std::span<const std::uint8_t> bytes) {
  const auto window = shared.limits.write_limit;
  while (!bytes.empty()) {
    // The limit applies to each write, not to the blob, so a large original may take as long as it
    // needs while it keeps the least rate.
    auto wrote = co_await qor_async::timeout(shared.clock, window, send.write(bytes));
    if (!wrote) {
      (void)send.reset(ErrorCode::timeout.code());
      co_return false;
    }
    if (!*wrote || **wrote == 0) co_return false;
    // A write may take only part of the bytes; the loop offers the rest again.
    bytes = bytes.subspan(**wrote);
    progress.bytes += **wrote;
    const auto now = shared.clock->monotonic();
    const auto passed = now.saturating_since(progress.began);
    // Looked at only after a write, so a window can run past its length. The least amount
    // therefore follows the time really passed: at the default 1024 bytes a second, 60 s need
    // 61,440 bytes and 90 s need 92,160.
    if (passed >= window) {
      const double seconds = std::chrono::duration<double>(passed).count();
      const auto least =
          static_cast<std::uint64_t>(seconds * static_cast<double>(shared.limits.min_rate));
      const bool slow = progress.bytes < least;
      // Starts afresh after each judged window, so a fast stretch earns no credit for a later
      // stall. The caller keeps `progress` across calls, which lets one window span several
      // pieces.
      progress = Progress{0, now};
      if (slow) {
        (void)send.reset(ErrorCode::timeout.code());
        co_return false;
      }
    }
  }
  co_return true;
}

asio::awaitable<void> blob(const fetch_msg::GetBlob& ask, qor_quic::SendStream& send,
                           std::shared_ptr<Shared> shared, PathClass path) {
  const auto type = photosource::kind::get_blob;
  // Comes before the range checks, so this kind is answered not_here even when a range is given.
  if (ask.blob == blob_kind::unavailable) {
    co_await blob_status(send, BlobHeader::not_here);
    co_return;
  }
  if (ask.blob < blob_kind::small_preview || ask.blob > blob_kind::unavailable) {
    {
      co_await send_error(send, ErrorCode::malformed, type);
      co_return;
    }
  }
  const bool ranged = ask.first || ask.end;
  // Previews have no ranges, whatever the peer offered; only originals get as far as the feature
  // check.
  if (ranged && ask.blob != blob_kind::original) {
    {
      co_await send_error(send, ErrorCode::malformed, type);
      co_return;
    }
  }
  if (ranged && !shared->range) {
    {
      co_await send_error(send, ErrorCode::feature_missing, type);
      co_return;
    }
  }
  // Declared at this level so that the permit is held until the whole original is sent and comes
  // back on every way out, an abort included.
  std::optional<qor_async::Semaphore::Permit> relayed;
  if (ask.blob == blob_kind::original && path == PathClass::relayed) {
    // Does not wait: with the default limit of 2, a third relayed original is told busy with a
    // wait of 1000 ms instead of queueing here.
    relayed = shared->relayed.try_acquire();
    if (!relayed) {
      co_await send_error(send, ErrorCode::busy, type, kBusyWaitMs);
      co_return;
    }
  }
  auto source = shared->source;
  // Captures copies, the shared source among them, so the job on the pool does not depend on this
  // coroutine's frame.
  auto op = [source, hash = ask.hash, kind = ask.blob] { return source->blob(hash, kind); };
  auto found = co_await qor_async::run_blocking(std::move(op));
  if (!found) {
    co_await send_error(send, ErrorCode::internal, type);
    co_return;
  }
  if (!*found) {
    // Only the kind decides the answer; the error's text is not sent.
    const SourceError& e = found->error();
    if (e.kind == SourceError::Kind::bad_request) {
      {
        co_await send_error(send, ErrorCode::malformed, type);
        co_return;
      }
    }
    if (e.kind == SourceError::Kind::busy) {
      {
        co_await send_error(send, ErrorCode::busy, type, e.wait_ms);
        co_return;
      }
    }
    {
      co_await send_error(send, ErrorCode::internal, type);
      co_return;
    }
  }
  const BlobLookup& lookup = **found;
  if (std::holds_alternative<NoPhoto>(lookup)) {
    {
      co_await blob_status(send, BlobHeader::no_photo);
      co_return;
    }
  }
  if (std::holds_alternative<NotHere>(lookup)) {
    {
      co_await blob_status(send, BlobHeader::not_here);
      co_return;
    }
  }
  const BlobFile& file = std::get<BlobFile>(lookup);
  if (ask.blob == blob_kind::original) {
    {
      co_await original_blob(ask, send, *shared, file);
      co_return;
    }
  }
  co_await preview_blob(ask, send, *shared, file);
}

}  // namespace qor_transfer::fetch
