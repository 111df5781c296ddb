/*
 * Takes one incoming file stream from its header to a placed file. receive_file checks the header
 * against what the pass asked for, locks the part, begins or resumes it at the sender's offset and
 * reserves disk space. It then feeds the body through a bounded queue to a writer task, and hands
 * a complete part to placing. File work runs on the blocking pool, and each such step shares the
 * hold on the part's lock, so the lock outlasts the work.
 */
#include "qor/transfer/replica/receive.hpp"

#include <span>
#include <utility>
#include <vector>

#include "qor/net/codes/error_code.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/net/msg/common.hpp"
#include "qor/transfer/replica/compare.hpp"
#include "qor/transfer/replica_msg/replica_msg.hpp"

namespace qor_transfer::replica {

namespace {

namespace rm = replica_msg;
using qor_net::codes::ErrorCode;
using BodyChunk = std::vector<std::uint8_t>;

// How the reading loop ended. It is judged only after the writer has been joined, since a failed
// write outranks it.
enum class BodyEnd { ended, writer_gone, no_room, read_error };

void stop_stream(qor_quic::RecvStream& s, const ErrorCode& code) {
  (void)s.stop(varint(code.code()));
}

// A result for a file that was not placed: no bytes counted and nothing replaced.
Received verdict(const rm::FileHeader& h, Outcome o) {
  return Received{h.hash, h.part, 0, o, false};
}

// Closes the transfer in place; the part keeps its guard hold.
void close_in_place(backup::PartInHand& part) {
  // The lock lives until the function returns, so the transfer is reset under it. This comes
  // before discard_part, which removes the part by its id.
  auto [lock, held] = part.held();
  if (*held) (*held)->transfer.reset();
}

}  // namespace

// Null means that the part could not be begun or that the task stopped. The work owns its share of
// hold, so the part stays locked until the work is done, even if the waiting coroutine goes away
// first.
asio::awaitable<std::unique_ptr<Transfer>> begin_part(PartMeta meta,
                                                      qor_library::incoming::Incoming incoming,
                                                      std::shared_ptr<backup::GuardHold> hold,
                                                      DeviceId peer, std::uint64_t now_ms) {
  auto work = [meta = std::move(meta), incoming = std::move(incoming), hold = std::move(hold), peer,
               now_ms]() mutable -> std::unique_ptr<Transfer> {
    auto t = incoming.begin(peer, std::move(meta), now_ms);
    if (!t) return nullptr;
    return std::make_unique<Transfer>(std::move(*t));
  };
  auto r = co_await qor_async::run_blocking(std::move(work));
  if (!r) co_return nullptr;
  co_return std::move(*r);
}

// False covers both a failed discard and a task that stopped, so a caller cannot assume the old
// part is gone.
asio::awaitable<bool> discard_part(std::string transfer, qor_library::incoming::Incoming incoming,
                                   std::shared_ptr<backup::GuardHold> hold, DeviceId peer) {
  auto work = [transfer = std::move(transfer), incoming = std::move(incoming),
               hold = std::move(hold),
               peer] { return incoming.discard(peer, transfer).has_value(); };
  auto r = co_await qor_async::run_blocking(std::move(work));
  co_return r&&* r;
}

// An empty result means there is no verdict to report on this stream, as for an unreadable header,
// a part nobody asked for or a body cut short. A Received is a verdict on a part that was asked
// for, failures included.
asio::awaitable<std::optional<Received>> receive_file(qor_quic::RecvStream stream,
                                                      std::shared_ptr<const RecvCtx> ctx) {
  // 1-2. The head.
  auto head_read = qor_net::frame::read_frame(stream, kMaxHeadFrame);
  auto head = co_await std::move(head_read);
  if (!head || !*head) co_return std::nullopt;
  auto type = qor_net::msg::message_type(**head);
  if (!type || *type != rm::kind::file_header) co_return std::nullopt;
  auto read = rm::FileHeader::from_map(**head);
  if (!read) co_return std::nullopt;
  const rm::FileHeader header = std::move(*read);

  // 3. Only parts this pass asked for.
  std::optional<ReplicaItem> item;
  {
    // The item is copied out so that the mutex is released before the first wait below.
    auto l = lock(ctx->wanted->mu);
    auto it = ctx->wanted->parts.find({header.hash, header.part});
    if (it != ctx->wanted->parts.end()) item = it->second;
  }
  if (!item) {
    stop_stream(stream, ErrorCode::not_found);
    co_return std::nullopt;
  }

  // 4. Sizes.
  if (header.part == part_kind::original ? header.size != item->size
                                         : header.size > kMaxPreviewBytes) {
    stop_stream(stream, header.part == part_kind::original ? ErrorCode::changed_on_source
                                                           : ErrorCode::limit_exceeded);
    co_return verdict(header, Outcome::Failed);
  }

  // 5-6. The sidecar and the part file's lock.
  const auto incoming = ctx->library.incoming();
  const std::uint64_t now = now_ms(*ctx->clock);
  PartMeta meta = part_meta(ctx->peer, header.part, *item, header.size, now);
  const std::string transfer_id = meta.transfer;
  // The lock is taken before the part is opened, so two streams for the same part cannot both
  // begin it or read its length.
  auto locking = lock_part(part_lock_key(incoming, ctx->peer, transfer_id));
  auto hold = backup::GuardHold::make(co_await std::move(locking));

  // 7-8. The part, begun or resumed at the sender's offset.
  auto beginning = begin_part(meta, incoming, hold, ctx->peer, now);
  std::unique_ptr<Transfer> transfer = co_await std::move(beginning);
  if (!transfer) co_return std::nullopt;
  // With 4096 bytes already held, a header offset of 4096 resumes the part, an offset of 0 throws
  // it away and begins again, and an offset of 1000 is refused, because the bytes would not join
  // up.
  if (header.offset != transfer->len()) {
    if (header.offset != 0) {
      stop_stream(stream, ErrorCode::range_invalid);
      co_return verdict(header, Outcome::Failed);
    }
    // The open transfer is let go before its part is discarded.
    transfer.reset();
    auto discarding = discard_part(transfer_id, incoming, hold, ctx->peer);
    if (!co_await std::move(discarding)) co_return std::nullopt;
    auto again = begin_part(std::move(meta), incoming, hold, ctx->peer, now);
    transfer = co_await std::move(again);
    if (!transfer) co_return std::nullopt;
  }

  // 9. Room for the bytes still to come.
  std::optional<qor_library::diskguard::Reservation> reservation;
  // Only the bytes still to come are reserved: a size of 1000 at offset 400 asks for 600. When
  // nothing is left there is no reservation, and the loop below skips its check.
  if (header.size > header.offset) {
    auto r = ctx->library.disk_guard().accept(header.size - header.offset);
    if (!r) {
      stop_stream(stream, ErrorCode::disk_full);
      co_return verdict(header, Outcome::DiskFull);
    }
    reservation.emplace(std::move(*r));
  }

  // 10-11. The body, through the writer.
  auto part = backup::PartInHand::make(std::move(*transfer), hold);
  transfer.reset();
  auto [tx, rx] = qor_async::mpsc::channel<BodyChunk>(kChunkQueue);
  auto writer = qor_async::spawn(co_await asio::this_coro::executor,
                                 backup::write_part(part, std::nullopt, std::move(rx)));
  // The stream's reads are gathered into chunks of kBodyRead for the
  // writer: each chunk costs a trip to the blocking pool, and the stream
  // hands over what one datagram burst carried, often far less. What a cut
  // stream left in the buffer is still written, for a later pass to resume.
  std::vector<std::uint8_t> buf(kBodyRead, 0);
  std::size_t filled = 0;
  BodyEnd end = BodyEnd::ended;
  for (;;) {
    // Reads append behind what is already gathered. A full buffer is handed over below before the
    // next read, so the span is never empty.
    auto reading = stream.read_some(std::span<std::uint8_t>(buf).subspan(filled));
    auto got = co_await std::move(reading);
    bool stop = false;
    if (!got) {
      end = BodyEnd::read_error;
      stop = true;
    } else if (!*got) {
      stop = true;
    } else {
      filled += **got;
      // The bytes that found no room are still handed over, as every
      // earlier chunk was: the part keeps what arrived.
      if (reservation && !reservation->wrote(**got)) {
        end = BodyEnd::no_room;
        stop = true;
      }
    }
    if (filled > 0 && (filled == buf.size() || stop)) {
      // Setting filled to 0 makes the next read start at the front; the chunk is a copy, so the
      // buffer can be reused at once.
      const auto n = static_cast<std::ptrdiff_t>(std::exchange(filled, 0));
      if (!co_await tx.send(BodyChunk(buf.begin(), buf.begin() + n))) {
        // A refused send means the writer has stopped. An earlier reason, such as no room, is kept
        // because it says more.
        if (end == BodyEnd::ended) end = BodyEnd::writer_gone;
        break;
      }
    }
    if (stop) break;
  }

  // 12. The writer's result first, then the way the body ended.
  { auto closed = std::move(tx); }
  auto written = co_await writer.join();
  // Here the writer task itself stopped, and the part is left in place. When the task finished but
  // reported a failed write, as in the next case, the part is closed and discarded.
  if (!written) {
    stop_stream(stream, ErrorCode::malformed);
    co_return verdict(header, Outcome::Failed);
  }
  if (!*written) {
    stop_stream(stream, ErrorCode::malformed);
    close_in_place(*part);
    auto discarding = discard_part(transfer_id, incoming, hold, ctx->peer);
    (void)co_await std::move(discarding);
    co_return verdict(header, Outcome::Failed);
  }
  switch (end) {
    case BodyEnd::writer_gone:
      stop_stream(stream, ErrorCode::malformed);
      co_return verdict(header, Outcome::Failed);
    case BodyEnd::no_room:
      stop_stream(stream, ErrorCode::disk_full);
      co_return verdict(header, Outcome::DiskFull);
    // The bytes that arrived are written by now, so the part can be resumed.
    case BodyEnd::read_error: co_return std::nullopt;
    case BodyEnd::ended: break;
  }
  reservation.reset();
  // The stream ended without an error but short of the announced size; the part is not placed.
  if (part->offset() != header.size) co_return std::nullopt;
  auto taken = part->take();
  if (!taken) co_return verdict(header, Outcome::Failed);
  // The transfer and its guard have moved into taken. The shares left here are dropped, so that
  // the lock's life depends on the guard handed to placing.
  hold.reset();
  part.reset();

  // 13. Placing, on the blocking pool; it holds the part's lock to its end.
  PlaceInputs in{.item = *item,
                 .guard = std::move(taken->second),
                 .kept = std::nullopt,
                 .mirror = nullptr,
                 .plan = std::nullopt,
                 .transfer = std::make_unique<Transfer>(std::move(taken->first)),
                 .library = ctx->library,
                 .kind = header.part,
                 .hash = header.hash,
                 .phone_hook = ctx->phone_hook,
                 .viewer = ctx->viewer};
  // A kept entry may apply to any part kind, while the mirror and the replacement plan below go
  // only with originals.
  if (ctx->kept) {
    if (auto k = ctx->kept->find(header.hash); k != ctx->kept->end()) in.kept = k->second;
  }
  if (header.part == part_kind::original) {
    in.mirror = ctx->mirror;
    if (ctx->replace_plans) {
      auto p = ctx->replace_plans->find(header.hash);
      if (p != ctx->replace_plans->end()) in.plan = p->second;
    }
  }
  auto placing = [in = std::move(in)]() mutable { return place_received(std::move(in)); };
  auto placed = co_await qor_async::run_blocking(std::move(placing));
  // Starts as Failed, so a stopped task or a failed placing needs no branch of its own.
  Received out{header.hash, header.part, header.size, Outcome::Failed, false};
  if (placed && *placed) {
    out.outcome = (*placed)->outcome;
    out.replaced = (*placed)->replaced;
  }
  co_return out;
}

}  // namespace qor_transfer::replica
