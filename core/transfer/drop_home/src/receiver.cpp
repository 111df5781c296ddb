/*
 * Carries one drop per connection from the accepted stream to a stored photo and an answer byte.
 * `handle` passes the connection to `serve`, which runs `take` under an overall time limit and
 * turns its `TakeEnd` into a silent close, an immediate answer or an answer after draining. `take`
 * checks the head, claims the photo's transfer id, feeds the sealed data in batches through the
 * decryptor into a part file, and then stores that file. The disk steps and the decryption of the
 * data run on the blocking pool, each awaited before the next begins. Copies of a receiver share
 * one busy set, so a claim made through one holds for the others.
 */
#include "qor/transfer/drop_home/receiver.hpp"

#include <vector>

#include "qor/applog/event.hpp"
#include "qor/async/time.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "qor/net/node/node.hpp"

namespace qor_transfer::drop_home {

namespace seal = qor_crypto::drop_seal;
namespace incoming = qor_library::incoming;

namespace {

// The opened part and the decryptor, handed to one blocking step at a
// time; the session never touches them while a step runs.
struct Work {
  seal::DropDecryptor decryptor;
  std::shared_ptr<PartWriter> writer;
  // Sealed bytes waiting for the next push; clearing it keeps its capacity for the next round.
  std::vector<std::uint8_t> batch;
};

// Reads the rest of the stream so that the phone sees its answer, not a
// stopped stream; gives up at its end, a fault, a silent minute or once
// more than a drop's bytes have come.
asio::awaitable<void> drain(ByteSource& source, qor_clock::SharedClock clock) {
  std::vector<std::uint8_t> buf(kReadPiece);
  std::uint64_t total = 0;
  for (;;) {
    // This limit starts again with each read; the caller's own timeout bounds the drain as a
    // whole.
    auto r = co_await qor_async::timeout(clock, kBodyWait, source.read_some(buf));
    // The three tests are, in order, the time running out, a read error and the end of the stream.
    if (!r || !*r || !**r) co_return;
    total += ***r;
    if (total > kMaxSealedLength) co_return;
  }
}

}  // namespace

DropReceiver DropReceiver::make(Library library, qor_clock::SharedClock clock,
                                qor_crypto::device::SharedDeviceKeys keys) {
  return DropReceiver(std::move(library), std::move(clock), std::move(keys));
}

DropReceiver DropReceiver::with_observer(DropObserver observer) const {
  // The copy points to the same busy set, so the old and the new receiver still exclude each
  // other's drops of one photo.
  DropReceiver r = *this;
  r.observer_ = std::move(observer);
  return r;
}

asio::awaitable<TakeEnd> DropReceiver::take(ByteSource& source, const HeadContext& ctx,
                                            DropNote& note) const {
  auto head_or_end = co_await take_head(source, ctx, note);
  if (auto* end = std::get_if<TakeEnd>(&head_or_end)) co_return *end;
  auto& head = std::get<DropHead>(head_or_end);
  const DeviceId phone = head.upload.signer.device_id();

  const std::string transfer = incoming::content_transfer_id(incoming::kKindOriginal, head.hash);
  // The id derives from the photo's hash, so two phones sending the same photo meet here and the
  // second is told to try later. The slot lives in this coroutine until it returns, covering each
  // disk step it awaits.
  auto slot = Slot::take(busy_, transfer);
  if (!slot) co_return TakeEnd::drained(DropAnswer::try_later);
  // Filled only once the slot is won: `serve` discards by this note, and a drop that lost the slot
  // must not delete the part file of the one holding it.
  note.phone = phone;
  note.transfer = transfer;

  auto meta = drop_meta(transfer, phone, head.person, head.item, head.size, head.hash, head.now_ms);
  const Library library = library_;
  using Started = std::expected<std::shared_ptr<PartWriter>, IndexError>;
  // Captures copies, so the step on the pool does not lean on this coroutine's variables.
  auto start = [library, phone, transfer, meta, size = head.size,
                now = head.now_ms]() mutable -> Started {
    auto w = start_part(library, phone, transfer, std::move(meta), size, now);
    if (!w) return std::unexpected(w.error());
    return std::shared_ptr<PartWriter>(std::move(*w));
  };
  auto started = co_await on_disk(std::move(start));
  if (!started) co_return TakeEnd::drained(DropAnswer::try_later);
  // The outer result tells whether the step ran on the pool, this inner one whether it succeeded.
  if (!*started) {
    const IndexError& e = started->error();
    if (e.get_if<IndexError::DiskFull>() == nullptr) {
      qor_applog::warn(kLog, "a drop could not start its part file",
                       {qor_applog::text("error", e.message())});
    }
    co_return TakeEnd::drained(DropAnswer::try_later);
  }

  auto work = std::make_shared<Work>(Work{std::move(head.decryptor), std::move(**started), {}});
  // A push follows as soon as the batch reaches `kBatch`, and one read adds at most `kReadPiece`,
  // so this room is enough and the vector never reallocates.
  work->batch.reserve(kBatch + kReadPiece);
  auto gone = [library, phone, transfer] { discard(library, phone, transfer); };

  // Steps 16 to 18: whatever their end, the part files go.
  auto data_end = [&]() -> asio::awaitable<std::optional<TakeEnd>> {
    std::vector<std::uint8_t> piece(kReadPiece);
    std::uint64_t left = head.data_length;
    while (left > 0) {
      // Never asks past the data: with 100,000 bytes left, it wants 65,536, then 34,464 if the
      // first read was full. Surplus bytes stay in the stream for the check at the end.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, left));
      auto r = co_await qor_async::timeout(clock_, kBodyWait,
                                           source.read_some(std::span(piece).first(want)));
      if (!r || !*r) co_return TakeEnd::broken();
      // The phone ended its side before all the data came. The stream itself is intact, so it gets
      // an answer.
      if (!**r) co_return TakeEnd::drained(DropAnswer::refused);
      const std::size_t got = ***r;
      work->batch.insert(work->batch.end(), piece.begin(), piece.begin() + got);
      left -= got;
      // The second condition pushes the last batch, which is usually shorter than `kBatch`.
      if (work->batch.size() >= kBatch || left == 0) {
        auto push = [work]() -> std::expected<void, seal::DropError> {
          auto p = work->decryptor.push(work->batch, *work->writer);
          work->batch.clear();
          return p;
        };
        auto pushed = co_await on_disk(std::move(push));
        if (!pushed) co_return TakeEnd::drained(DropAnswer::try_later);
        if (!*pushed) co_return ended_by(pushed->error());
      }
    }
    auto finish = [work]() -> std::expected<void, seal::DropError> {
      auto f = work->decryptor.finish(*work->writer);
      if (!f) return std::unexpected(f.error());
      return {};
    };
    auto finished = co_await on_disk(std::move(finish));
    if (!finished) co_return TakeEnd::drained(DropAnswer::try_later);
    if (!*finished) co_return ended_by(finished->error());

    std::array<std::uint8_t, 1> extra{};
    // Exactly the end is expected here. One more byte means the stream is longer than the upload
    // declared, and the photo is refused before it is stored.
    auto end = co_await qor_async::timeout(clock_, kEndWait, source.read_some(extra));
    if (!end || !*end) co_return TakeEnd::broken();
    if (**end) co_return TakeEnd::drained(DropAnswer::refused);
    co_return std::nullopt;
  };
  auto data_ended = co_await data_end();
  if (data_ended) {
    // The writer lets go of the part file and its reservation before the files are removed.
    work->writer.reset();
    (void)co_await on_disk(gone);
    co_return *data_ended;
  }

  using Stored = std::expected<StoreOutcome, IndexError>;
  // Moving the writer leaves the step as its only owner, so `store_part` can really release it
  // before the library stores the file.
  auto store = [w = std::move(work->writer), library, transfer, hash = head.hash,
                phone]() mutable -> Stored {
    return store_part(std::move(w), library, transfer, hash, phone);
  };
  work.reset();
  auto stored = co_await on_disk(std::move(store));
  // The step may not have reached its own cleanup, so the part files are discarded here. When the
  // step returns an error, `store_part` has already done it.
  if (!stored) {
    (void)co_await on_disk(gone);
    co_return TakeEnd::drained(DropAnswer::try_later);
  }
  if (!*stored) {
    const IndexError& e = stored->error();
    // The content does not match what the phone declared, so sending it again would not help.
    // Other errors are this computer's and may pass.
    if (e.get_if<IndexError::HashMismatch>() || e.get_if<IndexError::SizeMismatch>()) {
      co_return TakeEnd::drained(DropAnswer::refused);
    }
    qor_applog::warn(kLog, "a drop could not be stored", {qor_applog::text("error", e.message())});
    co_return TakeEnd::drained(DropAnswer::try_later);
  }
  const auto* placed = std::get_if<StoreOutcome::Stored>(&(*stored)->value);
  // A photo that was placed but already here counts as held, like the other outcomes. Both answers
  // go out at once, as the stream's end has been read.
  if (placed != nullptr && !placed->already_here) {
    if (observer_) (*observer_)(DropEvent{DropEvent::Stored{phone, head.size, head.hash}});
    co_return TakeEnd::at_once(DropAnswer::stored);
  }
  if (observer_) (*observer_)(DropEvent{DropEvent::AlreadyHeld{phone}});
  co_return TakeEnd::at_once(DropAnswer::already_held);
}

asio::awaitable<void> DropReceiver::serve(qor_quic::Connection conn, DeviceId me, FamilyId family,
                                          qor_net::shared::SharedRecord record) const {
  auto bi = co_await qor_async::timeout(clock_, kStreamWait, conn.accept_bi());
  if (!bi || !*bi) {
    conn.close(0, "");
    co_return;
  }
  auto& [send, recv] = **bi;
  StreamSource source(recv);
  HeadContext ctx{clock_, me, family, keys_,
                  [record](const DeviceId& d) { return phone_person(record, d); }};
  DropNote note;
  // The reads inside have their own limits, but many slow ones could add up; this caps the whole
  // drop at 25 minutes.
  auto ended = co_await qor_async::timeout(clock_, kTakeLimit, take(source, ctx, note));
  if (!ended || ended->how == TakeEnd::How::no_answer) {
    qor_applog::info(kLog, "a drop stream broke or was too slow: closed without an answer");
    // A `take` cut off by the timeout never reaches its own discard. The note is empty when no
    // slot was won, and then there is nothing to remove.
    if (auto transfer = std::exchange(note.transfer, std::nullopt)) {
      auto gone = [library = library_, phone = note.phone, t = *transfer] {
        discard(library, phone, t);
      };
      (void)co_await on_disk(std::move(gone));
    }
    conn.close(0, "");
    co_return;
  }
  if (ended->how == TakeEnd::How::after_drain && note.phone_known) {
    (void)co_await qor_async::timeout(clock_, kTakeLimit, drain(source, clock_));
  }
  const std::array<std::uint8_t, 1> answer{static_cast<std::uint8_t>(ended->answer)};
  if (auto w = co_await send.write_all(answer); !w) {
    conn.close(0, "");
    co_return;
  }
  (void)send.finish();
  (void)co_await qor_async::timeout(clock_, kStopWait, send.stopped());
  // Closing comes after the finish and the short wait, because closing a QUIC connection at once
  // can drop an answer byte still on its way.
  conn.close(0, "");
}

asio::awaitable<void> DropReceiver::handle(qor_quic::Connection connection,
                                           qor_net::node::Node node) {
  // The copy lives in this coroutine, so the session does not depend on the handler object staying
  // alive while it is suspended.
  const DropReceiver self = *this;
  const auto& ctx = *node.ctx();
  co_await self.serve(std::move(connection), ctx.keys->device_id(), ctx.family, ctx.record);
}

}  // namespace qor_transfer::drop_home
