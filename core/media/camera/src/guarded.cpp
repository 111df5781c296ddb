/*
 * Runs blocking card reads on a detached thread, so that the caller waits for each chunk no longer
 * than the stall time. pump reads chunks and passes them through the single slot of a shared
 * Channel, and recv empties the slot under the same mutex; an empty chunk marks the end of the
 * data. Destroying a Guarded asks its thread to stop but does not wait for it, so a read stuck in
 * the device does not hold up the caller, though it keeps the Channel and the reader alive.
 */
#include "qor/media/camera/guarded.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "qor/clock/wait.hpp"

namespace qor_media::camera {

namespace {
std::atomic<std::uint64_t> g_stall_ms{default_stall_ms};
}  // namespace

std::uint64_t stall_ms() { return g_stall_ms.load(std::memory_order_relaxed); }
void set_stall_ms(std::uint64_t ms) { g_stall_ms.store(ms, std::memory_order_relaxed); }

// One message in flight at most: the reading thread waits for the slot to
// empty before it reads on, so it is never more than one chunk ahead.
struct Guarded::Channel {
  explicit Channel(qor_clock::SharedClock clock) : wait(std::move(clock)) {}

  qor_clock::ClockWait wait;     // the receiver's side, timed on the clock
  std::condition_variable room;  // the sender's side, on wait.mutex()
  std::optional<std::expected<Chunk, CameraError>> slot;
  bool receiver_gone = false;
  bool sender_done = false;
};

namespace {

void pump(const std::shared_ptr<Guarded::Channel>& ch, std::unique_ptr<ItemReader> reader) {
  for (;;) {
    Guarded::Chunk buf(guarded_chunk);
    auto n = reader->read(buf);
    // Stays true on an error, which is delivered and then ends the loop.
    bool last = true;
    std::expected<Guarded::Chunk, CameraError> msg =
        std::unexpected(CameraError(IoKind::Other, ""));
    if (n) {
      buf.resize(std::min(*n, buf.size()));
      last = buf.empty();
      msg = std::move(buf);
    } else {
      msg = std::unexpected(std::move(n.error()));
    }
    {
      std::unique_lock lock(ch->wait.mutex());
      // The read itself runs without the lock, so a receiver can time out or leave while it hangs.
      // Testing receiver_gone as well keeps this thread from waiting forever for a slot no one
      // will empty.
      ch->room.wait(lock, [&] { return !ch->slot || ch->receiver_gone; });
      if (ch->receiver_gone) break;
      ch->slot = std::move(msg);
    }
    ch->wait.notify_all();
    if (last) break;
  }
  // The reader is closed before sender_done is set, so whoever sees the flag knows the reader is
  // gone.
  reader.reset();
  {
    std::lock_guard lock(ch->wait.mutex());
    ch->sender_done = true;
  }
  ch->wait.notify_all();
}

}  // namespace

Guarded::Guarded(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
Guarded::Guarded(Guarded&&) noexcept = default;

Guarded& Guarded::operator=(Guarded&& other) noexcept {
  if (this != &other) {
    // The old channel goes to a temporary whose destructor releases its thread; overwriting the
    // pointer alone would leave that thread waiting for room.
    Guarded gone(std::move(*this));
    channel_ = std::move(other.channel_);
  }
  return *this;
}

Guarded::~Guarded() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->wait.mutex());
    channel_->receiver_gone = true;
    channel_->slot.reset();
  }
  channel_->room.notify_all();
}

std::expected<Guarded, CameraError> Guarded::start(std::unique_ptr<ItemReader> reader,
                                                   qor_clock::SharedClock clock) {
  auto ch = std::make_shared<Channel>(std::move(clock));
  try {
    std::thread t([ch, r = std::move(reader)]() mutable {
      ::pthread_setname_np(::pthread_self(), "camera-read");
      pump(ch, std::move(r));
    });
    t.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(
        CameraError(IoKind::Other, std::string("cannot start the camera reader: ") + e.what()));
  }
  return Guarded(std::move(ch));
}

namespace {

// Puts the open off until the first read, which runs on the reading thread, so an open that hangs
// is met by the same time limit.
class OpeningReader final : public ItemReader {
 public:
  OpeningReader(std::shared_ptr<const CameraStorage> storage, CardItem item)
      : storage_(std::move(storage)), item_(std::move(item)) {}
  std::expected<std::size_t, CameraError> read(std::span<std::uint8_t> buf) override {
    if (!inner_) {
      auto opened = storage_->open(item_);
      if (!opened) return std::unexpected(std::move(opened.error()));
      inner_ = std::move(*opened);
    }
    return inner_->read(buf);
  }

 private:
  std::shared_ptr<const CameraStorage> storage_;
  CardItem item_;
  std::unique_ptr<ItemReader> inner_;
};

}  // namespace

std::expected<Guarded, CameraError> Guarded::open(std::shared_ptr<const CameraStorage> storage,
                                                  CardItem item, qor_clock::SharedClock clock) {
  return start(std::make_unique<OpeningReader>(std::move(storage), std::move(item)),
               std::move(clock));
}

GuardedHead read_head_guarded(std::shared_ptr<const CameraStorage> storage, const CardItem& item,
                              qor_clock::SharedClock clock) {
  auto guarded = Guarded::open(std::move(storage), item, std::move(clock));
  if (!guarded) return {};
  std::vector<std::uint8_t> head;
  while (head.size() < card_head_size) {
    auto chunk = guarded->recv();
    // A failed chunk discards the bytes gathered so far; stalled tells a timeout from other
    // failures. The time limit holds for each chunk, not for the whole head.
    if (!chunk) return {.bytes = std::nullopt, .stalled = chunk.error().kind() == IoKind::TimedOut};
    if (chunk->empty()) break;
    head.insert(head.end(), chunk->begin(),
                chunk->begin() + std::min(chunk->size(), card_head_size - head.size()));
  }
  return {.bytes = std::move(head), .stalled = false};
}

std::expected<Guarded::Chunk, CameraError> Guarded::recv() {
  // Capped so that the limit still fits in 64 bits when turned into nanoseconds.
  const auto limit = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(stall_ms(), INT64_MAX / 1'000'000)));
  return recv_until(channel_->wait.clock()->monotonic().saturating_add(limit));
}

std::expected<Guarded::Chunk, CameraError> Guarded::recv_until(qor_clock::MonoTime deadline) {
  std::unique_lock lock(channel_->wait.mutex());
  channel_->wait.wait_until(lock, deadline,
                            [&] { return channel_->slot.has_value() || channel_->sender_done; });
  // The slot is looked at before sender_done: the last message and the flag can both be set by
  // now, and the message must not be lost.
  if (channel_->slot) {
    auto msg = std::move(*channel_->slot);
    channel_->slot.reset();
    lock.unlock();
    channel_->room.notify_all();
    return msg;
  }
  if (channel_->sender_done)
    return std::unexpected(CameraError(IoKind::UnexpectedEof, "the read ended without an answer"));
  return std::unexpected(CameraError(IoKind::TimedOut, "the camera gave no byte"));
}

}  // namespace qor_media::camera
