/*
 * Takes in the files a phone sends, one per incoming stream. accept_files spawns a task for each
 * stream; receive_file reads the header, takes the file's lock, opens or resumes the part,
 * reserves disk room and passes the body in chunks to write_part. A whole body goes on to
 * complete_body with its transfer and lock. A refusal is returned instead, and the task records it
 * in the pending table and then sends it to the session's driver. On stop, the tasks are aborted
 * and joined before the remaining disk jobs are awaited.
 */
#include "qor/transfer/backup/receive.hpp"

#include <limits>
#include <vector>

#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/transfer/backup/answers.hpp"
#include "qor/transfer/backup/finish.hpp"

namespace qor_transfer::backup {

namespace {

using Refusal = std::optional<FileOutcome::Refused>;
using Chunk = std::vector<std::uint8_t>;

// Each read of the stream waits at most the stall limit on the session's
// clock; a read that ran out of time reads as an error and is remembered.
struct StallReader {
  // Only a reference, so the stream must stay in place for as long as the reader is used.
  qor_quic::RecvStream& stream;
  qor_clock::SharedClock clock;
  std::chrono::milliseconds limit;
  // Lets receive_file tell silence from a broken header, since read_frame fails in both cases.
  bool stalled = false;

  qor_quic::Task<std::expected<std::optional<std::size_t>, qor_quic::Error>> read_some(
      std::span<std::uint8_t> buf) {
    // The limit covers one read and starts anew with the next, so a slow header that keeps moving
    // is not cut off.
    auto r = co_await qor_async::timeout(clock, limit, stream.read_some(buf));
    if (!r) {
      stalled = true;
      co_return std::unexpected(qor_quic::Error::stream_reset(ErrorCode::timeout.code()));
    }
    co_return std::move(*r);
  }
};

Refusal refuse(ErrorCode code, const msg::FileHeader& h, std::uint64_t retry) {
  return FileOutcome::Refused{code, h.item_id, h.part, retry};
}

// Ends the stream with the same code that the refusal carries. The result of the stop is ignored,
// because the refusal reaches the phone by the control stream anyway.
Refusal stop_and_refuse(qor_quic::RecvStream& s, ErrorCode code, const msg::FileHeader& h,
                        std::uint64_t retry) {
  (void)s.stop(code.code());
  return refuse(code, h, retry);
}

// The outcome must hold a Refused; std::get throws for any other alternative.
Refusal refusal_of(FileOutcome o) { return std::get<FileOutcome::Refused>(std::move(o.value)); }

// Bytes per second for the log: 5,000,000 bytes in 2,500 ms give 2,000,000. Zero ms counts as one,
// which avoids a division by zero. Above max / 1000 the multiplication would wrap, so the product
// is capped at the largest value before dividing.
std::uint64_t rate(std::uint64_t bytes, std::uint64_t ms) {
  const std::uint64_t per = ms == 0 ? 1 : ms;
  if (bytes > std::numeric_limits<std::uint64_t>::max() / 1000) {
    return std::numeric_limits<std::uint64_t>::max() / per;
  }
  return bytes * 1000 / per;
}

// Why the read loop stopped. It is only acted on after the writer has been joined, because a write
// error takes precedence.
enum class BodyEnd { finished, stalled, cut, writer_gone, reservation_failed };

}  // namespace

// Returns a refusal that the caller must record and send. An empty result means that there is
// nothing to refuse: the body went to complete_body, or the stream was dropped or cut and the
// phone gets no outcome for it from here.
asio::awaitable<Refusal> receive_file(qor_quic::RecvStream stream, std::shared_ptr<Shared> shared,
                                      OutcomeSender outcomes) {
  // Held until this coroutine ends, so a stream waiting here has not had its header read and its
  // stall limit is not yet running.
  auto permit = co_await shared->streams.acquire();
  const std::string phone = shared->phone.short_text();

  // 2. The header.
  StallReader reader{stream, shared->clock, shared->file_stall};
  auto frame = co_await qor_net::frame::read_frame(reader, kMaxHeaderFrame);
  if (reader.stalled) {
    (void)stream.stop(ErrorCode::timeout.code());
    qor_applog::info(kLog, "a file stream moved no byte in its header and was reset",
                     {qor_applog::text("phone", phone),
                      qor_applog::num("silent_s", shared->file_stall.count() / 1000)});
    co_return std::nullopt;
  }
  // Without a readable header there is no item id to refuse, so the stream is dropped without an
  // outcome.
  if (!frame || !*frame) co_return std::nullopt;
  auto type = msg::message_type(**frame);
  if (!type || *type != msg::kind::file_header) co_return std::nullopt;
  auto read = msg::FileHeader::from_map(**frame);
  if (!read) co_return std::nullopt;
  const msg::FileHeader header = std::move(*read);

  // 4. A new stream of a refused file clears the refusal.
  const bool known_kind =
      header.part == msg::part_kind::original || header.part == msg::part_kind::preview_1600;
  std::string id;
  // The kind is checked before it is narrowed to eight bits for the id; an unknown kind leaves id
  // empty and is refused below, before id is used.
  if (known_kind) {
    id = qor_library::incoming::item_transfer_id(static_cast<std::uint8_t>(header.part),
                                                 header.item_id);
    auto lock = co_await shared->pending_mu.lock();
    auto it = shared->pending.find(id);
    if (it != shared->pending.end() && std::holds_alternative<Pending::Refused>(it->second.value)) {
      shared->pending.erase(it);
    }
  }
  // 5. Parts this session does not take.
  if (shared->carrying && header.part != msg::part_kind::original) {
    co_return stop_and_refuse(stream, ErrorCode::feature_missing, header, msg::retry::never);
  }
  if (!known_kind) co_return refuse(ErrorCode::feature_missing, header, msg::retry::never);

  // 6. The file's lock, without a time limit.
  auto guard = co_await lock_transfer(shared->transfers, id);

  // 7-10. The part, begun or resumed.
  // Transfers move but do not assign: they cross the pool in a box.
  auto boxed = [](std::expected<Transfer, IndexError> t)
      -> std::expected<std::unique_ptr<Transfer>, IndexError> {
    if (!t) return std::unexpected(t.error());
    return std::make_unique<Transfer>(std::move(*t));
  };
  auto begin = [shared, header, boxed] { return boxed(begin_part(*shared, header)); };
  auto begun = co_await on_disk(shared->clock, shared->disk_jobs, shared->phone, begin);
  // The outer result is empty when the disk work itself gave none, the inner one when begin_part
  // failed. Both may pass, so the phone is told to retry later.
  if (!begun || !*begun)
    co_return stop_and_refuse(stream, ErrorCode::io_error, header, msg::retry::later);
  std::unique_ptr<Transfer> transfer = std::move(**begun);
  const std::uint64_t held = transfer->len();
  // The phone resumes at a place that does not match the part. With 300 bytes held and an offset
  // of 500, the body would leave a gap, so the part is discarded and a later try starts from
  // nothing. The transfer is closed before its file is discarded.
  if (header.offset != 0 && header.offset != held) {
    { auto closed = std::move(transfer); }
    auto discard = [shared, id] { discard_part(*shared, id); };
    (void)co_await on_disk(shared->clock, shared->disk_jobs, shared->phone, discard);
    co_return stop_and_refuse(stream, ErrorCode::io_error, header, msg::retry::later);
  }
  // The phone starts from the beginning although bytes are held, so the old part is replaced and
  // this same stream goes on. Discard and begin run in one disk job, in that order.
  if (header.offset == 0 && held > 0) {
    { auto closed = std::move(transfer); }
    auto again = [shared, header, id, boxed] {
      discard_part(*shared, id);
      return boxed(begin_part(*shared, header));
    };
    auto fresh = co_await on_disk(shared->clock, shared->disk_jobs, shared->phone, again);
    if (!fresh || !*fresh)
      co_return stop_and_refuse(stream, ErrorCode::io_error, header, msg::retry::later);
    // The new part must be empty, or the body's first byte would land behind old ones.
    if ((**fresh)->len() != 0) {
      { auto closed = std::move(**fresh); }
      auto discard = [shared, id] { discard_part(*shared, id); };
      (void)co_await on_disk(shared->clock, shared->disk_jobs, shared->phone, discard);
      co_return stop_and_refuse(stream, ErrorCode::io_error, header, msg::retry::later);
    }
    transfer = std::move(**fresh);
  }

  // 11. Room for the rest of the file.
  std::optional<qor_library::diskguard::Reservation> reservation;
  // Only the missing bytes are reserved: size 1000 with offset 400 needs 600. The comparison also
  // keeps the unsigned subtraction from wrapping, and a part that is already complete reserves
  // nothing.
  if (header.offset < header.size) {
    const std::uint64_t need = header.size - header.offset;
    auto accept = [shared, need] { return shared->library.disk_guard().accept(need); };
    auto r = co_await on_disk(shared->clock, shared->disk_jobs, shared->phone, accept);
    if (r && !*r && (*r).error().get_if<IndexError::DiskFull>() != nullptr) {
      co_return stop_and_refuse(stream, ErrorCode::disk_full, header, msg::retry::later);
    }
    if (!r || !*r) co_return refusal_of(cannot_write(stream, header));
    reservation.emplace(std::move(**r));
  }

  // 12-13. The body, through the writer.
  auto part = PartInHand::make(std::move(*transfer), GuardHold::make(std::move(guard)));
  // Only the emptied box is left; the transfer and the file's lock now belong to part.
  transfer.reset();
  const auto start = shared->clock->monotonic();
  auto [tx, rx] = qor_async::mpsc::channel<Chunk>(kChunkQueue);
  // The job from start() is counted until the writer's frame is gone, which is what idle() waits
  // for at the end of accept_files.
  auto writer = qor_async::spawn(co_await asio::this_coro::executor,
                                 write_part(part, shared->disk_jobs.start(), std::move(rx)));
  std::vector<std::uint8_t> buf(kReadSize);
  BodyEnd end = BodyEnd::finished;
  std::string cut_error;
  for (;;) {
    auto got =
        co_await qor_async::timeout(shared->clock, shared->file_stall, stream.read_some(buf));
    if (!got) {
      end = BodyEnd::stalled;
      break;
    }
    if (!*got) {
      end = BodyEnd::cut;
      cut_error = got->error().message();
      break;
    }
    if (!**got) break;  // finished
    const std::size_t n = ***got;
    // Waits while the queue is full, so a slow disk slows the reading. This wait lies outside the
    // stall limit, which therefore measures only the phone's silence.
    if (!co_await tx.send(Chunk(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)))) {
      end = BodyEnd::writer_gone;
      break;
    }
    if (reservation && !reservation->wrote(n)) {
      end = BodyEnd::reservation_failed;
      break;
    }
  }

  // 14. The writer's result comes first.
  { auto closed = std::move(tx); }
  // The sender is destroyed first because write_part takes the closed channel as the end of the
  // body; with tx still alive this join could wait forever.
  auto written = co_await writer.join();
  if (!written || !*written) {
    const bool too_long =
        written && (*written).error().get_if<IndexError::SizeMismatch>() != nullptr;
    // More bytes came than the transfer accepts. The same file would fail again, so the part is
    // discarded and the phone told never to retry. Other write errors leave the part in place.
    if (too_long) {
      const std::string part_id = id;
      auto discard = [shared, part_id] { discard_part(*shared, part_id); };
      { auto gone_part = part->take(); }
      (void)co_await on_disk(shared->clock, shared->disk_jobs, shared->phone, discard);
      co_return stop_and_refuse(stream, ErrorCode::malformed, header, msg::retry::never);
    }
    co_return stop_and_refuse(stream, ErrorCode::io_error, header, msg::retry::later);
  }

  // 15. Then the way the body ended.
  const std::uint64_t got = part->offset();
  // The writer has ended, so got is the part's final length and includes bytes from earlier
  // streams.
  switch (end) {
    case BodyEnd::writer_gone: co_return refusal_of(cannot_write(stream, header));
    case BodyEnd::reservation_failed:
      co_return refuse(ErrorCode::disk_full, header, msg::retry::later);
    case BodyEnd::stalled:
      (void)stream.stop(ErrorCode::timeout.code());
      qor_applog::info(kLog, "a file stream moved no byte and was reset",
                       {qor_applog::text("phone", phone), qor_applog::num("got", got),
                        qor_applog::num("of", header.size),
                        qor_applog::num("silent_s", shared->file_stall.count() / 1000)});
      co_return refuse(ErrorCode::timeout, header, msg::retry::later);
    case BodyEnd::cut:
      qor_applog::info(kLog, "a file stream was cut before its end",
                       {qor_applog::text("phone", phone), qor_applog::num("got", got),
                        qor_applog::num("of", header.size),
                        qor_applog::num("ms", receive_ms(*shared->clock, start)),
                        qor_applog::text("error", cut_error)});
      co_return std::nullopt;
    case BodyEnd::finished: break;
  }
  reservation.reset();
  const std::uint64_t ms = receive_ms(*shared->clock, start);
  // A short body is no refusal. With 700 of 1000 bytes held, the part stays, and a new stream with
  // offset 700 passes the offset check above.
  if (got != header.size) {
    qor_applog::info(kLog, "a file stream ended before the announced size",
                     {qor_applog::text("phone", phone), qor_applog::num("got", got),
                      qor_applog::num("of", header.size), qor_applog::num("ms", ms)});
    co_return std::nullopt;
  }
  // 16. Whole: on to its file_done.
  if (ms >= kSlowFileMs) {
    // The rate counts this stream's bytes only: size 10,000,000 resumed at 4,000,000 in 3,000 ms
    // is logged as 2,000,000 per second.
    qor_applog::info(kLog, "a file was slow to arrive",
                     {qor_applog::text("phone", phone), qor_applog::num("size", header.size),
                      qor_applog::num("ms", ms),
                      qor_applog::num("bytes_per_s", rate(header.size - header.offset, ms))});
  }
  auto taken = part->take();
  if (!taken) co_return refusal_of(cannot_write(stream, header));
  co_await complete_body(shared, header, std::move(taken->first), std::move(taken->second),
                         std::move(outcomes));
  co_return std::nullopt;
}

// Runs until stop is notified. The loss of the connection only ends the accepting, and streams
// already taken go on until then.
asio::awaitable<void> accept_files(qor_quic::Connection conn, std::shared_ptr<Shared> shared,
                                   OutcomeSender outcomes, qor_async::Notify stop,
                                   qor_async::RwLock phone_lock) {
  std::vector<qor_async::JoinHandle<void>> tasks;
  auto ex = co_await asio::this_coro::executor;
  bool accepting = true;
  for (;;) {
    if (!accepting) {
      co_await stop.notified();
      break;
    }
    auto next = co_await qor_async::select(stop.notified(), conn.accept_uni());
    if (next.index() == 0) break;
    auto stream = std::get<1>(std::move(next));
    if (!stream) {
      accepting = false;
      continue;
    }
    shared->receiving_now.fetch_add(1);
    // Taken before the task is spawned, so a later session of this phone that asks for the write
    // side waits for this stream as well.
    auto share = co_await phone_lock.read();
    // Finished handles are dropped here, or the list would grow with every file of a long session.
    std::erase_if(tasks, [](const auto& t) { return t.is_finished(); });
    auto task = [](qor_quic::RecvStream s, std::shared_ptr<Shared> shared, OutcomeSender out,
                   qor_async::RwLock::Guard share) -> asio::awaitable<void> {
      // A destructor lowers the count on every way out, including an abort in the middle of
      // receive_file.
      struct Done {
        std::shared_ptr<Shared> shared;
        ~Done() { shared->receiving_now.fetch_sub(1); }
      } done{shared};
      // The phone's read share is held until the stream's work has ended.
      const qor_async::RwLock::Guard held = std::move(share);
      auto refused = co_await receive_file(std::move(s), shared, out);
      if (refused) {
        // Recorded before it is sent, so by the time the driver handles the outcome the table has
        // been dealt with.
        co_await note_refused(shared, refused->part, refused->item_id, refused->code,
                              refused->retry);
        (void)out.try_send(FileOutcome{std::move(*refused)});
      }
    };
    tasks.push_back(
        qor_async::spawn(ex, task(std::move(*stream), shared, outcomes, std::move(share))));
  }
  // All are aborted before the first join, so they wind down together and not one after another.
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) (void)co_await t.join();
  // An abort does not interrupt a blocking job that is already running, so the counted jobs are
  // awaited separately.
  co_await shared->disk_jobs.idle();
}

}  // namespace qor_transfer::backup
