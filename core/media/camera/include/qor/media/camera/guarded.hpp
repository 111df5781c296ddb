#pragma once
// An item's bytes read on a thread of their own ("camera-read"), handed over
// through a channel with room for one chunk, so that a camera that stops
// answering leaves the importer waiting at most `stall_ms()`, not forever.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "qor/clock/clock.hpp"
#include "qor/clock/mono_time.hpp"
#include "qor/media/camera/error.hpp"
#include "qor/media/camera/storage.hpp"

namespace qor_media::camera {

// The longest wait for the next chunk, read at every wait.
inline constexpr std::uint64_t default_stall_ms = 60'000;
std::uint64_t stall_ms();
void set_stall_ms(std::uint64_t ms);

// The biggest chunk.
inline constexpr std::size_t guarded_chunk = 65'536;

class Guarded {
 public:
  using Chunk = std::vector<std::uint8_t>;

  // Starts the thread; the error is the system's when it cannot.
  static std::expected<Guarded, CameraError> start(std::unique_ptr<ItemReader> reader,
                                                   qor_clock::SharedClock clock);
  // Opens the item on the reading thread too, so that a camera that hangs
  // as the item is opened is caught by the same limit.
  static std::expected<Guarded, CameraError> open(std::shared_ptr<const CameraStorage> storage,
                                                  CardItem item, qor_clock::SharedClock clock);

  Guarded(Guarded&&) noexcept;
  Guarded& operator=(Guarded&&) noexcept;
  // Lets the thread go: it ends at its next send (a read in progress is
  // never interrupted, and the thread is never joined).
  ~Guarded();

  // The next chunk (empty at the item's end) or error, waiting at most
  // `stall_ms()`: "the camera gave no byte" (timed out) when nothing came,
  // "the read ended without an answer" when the thread ended silently.
  std::expected<Chunk, CameraError> recv();
  // The same with a deadline of the caller's.
  std::expected<Chunk, CameraError> recv_until(qor_clock::MonoTime deadline);

  struct Channel;

 private:
  explicit Guarded(std::shared_ptr<Channel> channel);
  std::shared_ptr<Channel> channel_;
};

// An item's first bytes (at most `card_head_size`) read through `Guarded`;
// no bytes when it cannot be opened or read, and `stalled` when the camera
// stopped answering.
struct GuardedHead {
  std::optional<std::vector<std::uint8_t>> bytes;
  bool stalled = false;
};
GuardedHead read_head_guarded(std::shared_ptr<const CameraStorage> storage, const CardItem& item,
                              qor_clock::SharedClock clock);

}  // namespace qor_media::camera
