#pragma once
// The disk guard keeps the volume that holds a folder from filling up.
//
// Every writer of large files asks it before it starts (`check`, or
// `accept` to also hold the room) and reports each piece it writes
// (`Reservation::wrote`). The guard keeps a reserve of free space that is
// never used, refuses a write that does not fit in the room above it, and
// stops every transfer once free space falls below it. It runs again only
// when free space is 5 GiB above the reserve, so that transfers do not flap
// on and off at the edge. While stopped it can keep a marker file, so that
// the stop outlives a restart of the app.
//
// Nothing runs in the background: the volume is looked at inside `check`,
// `accept`, `status` and, every 256 MiB or 10 s, inside `wrote`. Any thread
// may use a guard and its reservations; copies of a `DiskGuard` share one
// state, which lives as long as the last copy or reservation.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "qor/clock/clock.hpp"
#include "qor/files/error.hpp"
#include "qor/library/diskguard/reserve.hpp"
#include "qor/library/diskguard/space.hpp"

namespace qor_library::diskguard {

using qor_files::error::IndexError;
template <class T>
using Result = std::expected<T, IndexError>;

// The marker's file name (the library keeps it in its hidden cache folder)
// and its contents.
inline constexpr std::string_view stop_marker_name = "disk-full";
inline constexpr std::string_view stop_marker_text = "the disk guard stopped transfers\n";

// Writes may run; room is short (below the warning margin); or every
// transfer is stopped.
enum class DiskLevel : std::uint8_t { Ok, Low, Stopped };

// The guard's view at one moment, in bytes.
struct DiskStatus {
  std::uint64_t total = 0;
  std::uint64_t free = 0;      // available, as read from the volume
  std::uint64_t reserve = 0;   // must stay free
  std::uint64_t resume = 0;    // room above the reserve that lifts a stop
  std::uint64_t reserved = 0;  // still held by running writes
  std::uint64_t room = 0;      // usable above the reserve; 0 when stopped
  DiskLevel level = DiskLevel::Ok;

  bool operator==(const DiskStatus&) const = default;
};

class Reservation;

class DiskGuard {
 public:
  // A guard without a marker, running, nothing reserved. Only the clock's
  // monotonic time is used.
  DiskGuard(std::filesystem::path folder, DiskGuardSettings settings, SharedSpaceSource space,
            qor_clock::SharedClock clock);

  // A new guard over the same folder, source, clock and settings, nothing
  // reserved, keeping its stop in the file `marker`. It starts stopped
  // exactly when `marker` is an existing regular file. `guard` is given up.
  static DiskGuard with_stop_marker(DiskGuard guard, std::filesystem::path marker);

  // Whether a write of `bytes` may start now; holds nothing. Fails with
  // `DiskFull` (free as read, needed = held + bytes, reserve) when stopped
  // or short of room, or with `Io` "free space" when the volume cannot be
  // read.
  Result<void> check(std::uint64_t bytes) const;
  // As `check`, and on success holds `bytes` until the reservation ends.
  Result<Reservation> accept(std::uint64_t bytes) const;
  // Reads the volume and reports.
  Result<DiskStatus> status() const;

  // The bytes running writes hold now; reads no volume.
  std::uint64_t reserved() const;
  const std::filesystem::path& folder() const;
  const std::optional<std::filesystem::path>& stop_marker() const;
  const DiskGuardSettings& settings() const;

  struct Inner;

 private:
  explicit DiskGuard(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// Room held for one write in progress, owned by that writer. The bytes it
// still holds go back to the guard when it ends.
class Reservation {
 public:
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&& other) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();

  // `bytes` more of the write are on disk: they leave the reservation (no
  // more than it holds). Every 256 MiB written or 10 s of monotonic time
  // the volume is read again, and the write is refused with `DiskFull` if
  // free space has really fallen below the reserve; a guard that is only
  // still stopped above the reserve lets a running write finish. After a
  // failure the reservation stays alive; the writer stops and drops it.
  Result<void> wrote(std::uint64_t bytes);

  // Bytes of the reservation not yet written.
  std::uint64_t left() const { return left_; }

 private:
  friend class DiskGuard;
  Reservation(std::shared_ptr<DiskGuard::Inner> inner, std::uint64_t left, qor_clock::MonoTime now)
      : inner_(std::move(inner)), left_(left), last_(now) {}
  void give_back() noexcept;

  std::shared_ptr<DiskGuard::Inner> inner_;
  std::uint64_t left_ = 0;
  std::uint64_t written_ = 0;  // since the last look at the volume
  qor_clock::MonoTime last_;   // of the last look at the volume
};

}  // namespace qor_library::diskguard
