#include <algorithm>
#include <chrono>

#include "inner.hpp"

namespace qor_library::diskguard {

namespace {

// A running write looks at the volume again after this much or this long,
// so that a volume filled by someone else stops it within one step.
constexpr std::uint64_t look_every_bytes = std::uint64_t{1} << 28;
constexpr std::chrono::seconds look_every_time{10};

}  // namespace

Reservation::Reservation(Reservation&& other) noexcept
    : inner_(std::move(other.inner_)),
      left_(other.left_),
      written_(other.written_),
      last_(other.last_) {
  other.left_ = 0;
}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    give_back();
    inner_ = std::move(other.inner_);
    left_ = std::exchange(other.left_, 0);
    written_ = other.written_;
    last_ = other.last_;
  }
  return *this;
}

Reservation::~Reservation() { give_back(); }

void Reservation::give_back() noexcept {
  if (inner_) inner_->release(std::exchange(left_, 0));
}

Result<void> Reservation::wrote(std::uint64_t bytes) {
  if (!inner_) return {};
  const std::uint64_t taken = std::min(left_, bytes);
  left_ -= taken;
  inner_->release(taken);
  written_ = saturating_add(written_, bytes);

  // saturating_since counts a clock that went back as no time.
  const qor_clock::MonoTime now = inner_->clock->monotonic();
  if (written_ < look_every_bytes && now.saturating_since(last_) < look_every_time) return {};
  written_ = 0;
  last_ = now;

  auto space = inner_->read();
  if (!space) return std::unexpected(std::move(space.error()));
  std::lock_guard lock(inner_->mu);
  const DiskStatus s = inner_->evaluate(*space);
  // Only a volume really below the reserve ends a running write; a guard
  // still stopped between the reserve and the resume margin lets it finish.
  const std::uint64_t avail = s.free > s.reserved ? s.free - s.reserved : 0;
  if (avail < s.reserve) {
    return std::unexpected(IndexError(IndexError::DiskFull{s.free, s.reserved, s.reserve}));
  }
  return {};
}

}  // namespace qor_library::diskguard
