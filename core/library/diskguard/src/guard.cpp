/*
 * Turns a reading of the volume into a decision to run, warn or stop. check, accept and status
 * read the volume before taking the mutex, so a slow disk does not block other threads, and then
 * evaluate the reading under it. Evaluation also switches the stop and its marker, so even status
 * can stop or restart the guard.
 */
#include "qor/library/diskguard/guard.hpp"

#include "inner.hpp"

namespace qor_library::diskguard {

// A wrapped sum would look small and let a huge request pass; the largest value is refused
// instead.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? ~std::uint64_t{0} : out;
}

Result<Space> DiskGuard::Inner::read() const {
  auto got = space->space(folder);
  if (!got) return std::unexpected(IndexError::io("free space", folder, got.error()));
  return *got;
}

// The caller holds the mutex, because this reads the held bytes and may change the stop.
DiskStatus DiskGuard::Inner::evaluate(const Space& s) {
  DiskStatus out;
  out.total = s.total;
  out.free = s.available;
  const Margins margins = margins_for(s.total, settings);
  out.reserve = margins.reserve;
  out.resume = margins.resume;
  out.reserved = reserved;
  // Held bytes count as used before they are written. The test keeps the unsigned subtraction from
  // wrapping.
  const std::uint64_t avail = s.available > reserved ? s.available - reserved : 0;

  // While stopped the marker is checked at every look, so that one removed
  // by hand (or by a clean-up of the cache) is back before the next start.
  const auto stay_stopped = [&](bool was_stopped) {
    stopped = true;
    if (marker && (!was_stopped || !marker::exists(*marker))) marker::write(*marker);
    out.room = 0;
    out.level = DiskLevel::Stopped;
    return out;
  };

  // With a reserve of 20 GiB and a resume margin of 5, 19 available stops the guard, 22 keeps it
  // stopped, and 25 lets it run with 5 of room.
  if (avail < out.reserve) return stay_stopped(stopped);
  if (stopped) {
    if (avail < saturating_add(out.reserve, margins.resume)) return stay_stopped(true);
    stopped = false;
    if (marker) marker::remove(*marker);
  }
  out.room = avail - out.reserve;
  out.level = out.room < margins.warn ? DiskLevel::Low : DiskLevel::Ok;
  return out;
}

void DiskGuard::Inner::release(std::uint64_t bytes) noexcept {
  if (bytes == 0) return;
  std::lock_guard lock(mu);
  reserved = reserved > bytes ? reserved - bytes : 0;
}

DiskGuard::DiskGuard(std::filesystem::path folder, DiskGuardSettings settings,
                     SharedSpaceSource space, qor_clock::SharedClock clock)
    : inner_(std::make_shared<Inner>()) {
  inner_->folder = std::move(folder);
  inner_->space = std::move(space);
  inner_->clock = std::move(clock);
  inner_->settings = settings;
}

DiskGuard DiskGuard::with_stop_marker(DiskGuard guard, std::filesystem::path marker) {
  auto inner = std::make_shared<Inner>();
  inner->folder = guard.inner_->folder;
  inner->space = guard.inner_->space;
  inner->clock = guard.inner_->clock;
  inner->settings = guard.inner_->settings;
  // The marker is looked up before the next line moves its path away.
  inner->stopped = marker::exists(marker);
  inner->marker = std::move(marker);
  return DiskGuard(std::move(inner));
}

namespace {

IndexError refusal(const Space& space, std::uint64_t needed, std::uint64_t reserve) {
  return IndexError(IndexError::DiskFull{space.available, needed, reserve});
}

}  // namespace

Result<void> DiskGuard::check(std::uint64_t bytes) const {
  auto space = inner_->read();
  if (!space) return std::unexpected(std::move(space.error()));
  std::lock_guard lock(inner_->mu);
  const DiskStatus s = inner_->evaluate(*space);
  if (s.level == DiskLevel::Stopped || s.room < bytes) {
    // The free figure still includes held bytes, so they are added to the need to make the two
    // comparable.
    return std::unexpected(refusal(*space, saturating_add(inner_->reserved, bytes), s.reserve));
  }
  return {};
}

Result<Reservation> DiskGuard::accept(std::uint64_t bytes) const {
  auto space = inner_->read();
  if (!space) return std::unexpected(std::move(space.error()));
  {
    std::lock_guard lock(inner_->mu);
    const DiskStatus s = inner_->evaluate(*space);
    if (s.level == DiskLevel::Stopped || s.room < bytes) {
      return std::unexpected(refusal(*space, saturating_add(inner_->reserved, bytes), s.reserve));
    }
    // Added under the same lock as the check, so two callers cannot be granted the same room.
    inner_->reserved = saturating_add(inner_->reserved, bytes);
  }
  return Reservation(inner_, bytes, inner_->clock->monotonic());
}

Result<DiskStatus> DiskGuard::status() const {
  auto space = inner_->read();
  if (!space) return std::unexpected(std::move(space.error()));
  std::lock_guard lock(inner_->mu);
  return inner_->evaluate(*space);
}

std::uint64_t DiskGuard::reserved() const {
  std::lock_guard lock(inner_->mu);
  return inner_->reserved;
}

// The reference points into the shared state and lasts only as long as that does.
const std::filesystem::path& DiskGuard::folder() const { return inner_->folder; }
const std::optional<std::filesystem::path>& DiskGuard::stop_marker() const {
  return inner_->marker;
}
const DiskGuardSettings& DiskGuard::settings() const { return inner_->settings; }

}  // namespace qor_library::diskguard
