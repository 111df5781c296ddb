#pragma once
// The one clock of the program. Every part that needs time is handed a
// shared `Clock`, so tests can replace it (see manual_clock.hpp) and every
// time-out can be driven without real waiting.

#include <cstdint>
#include <memory>
#include <string>

#include "qor/clock/mono_time.hpp"

namespace qor_clock {

class Clock {
 public:
  virtual ~Clock() = default;
  // Diagnostic text naming the clock.
  virtual std::string describe() const = 0;
  // Milliseconds since the Unix epoch; 0 before the epoch.
  virtual std::uint64_t wall_ms() const = 0;
  // Monotonic now, never decreasing.
  virtual MonoTime monotonic() const = 0;
};

using SharedClock = std::shared_ptr<const Clock>;

class SystemClock final : public Clock {
 public:
  static SharedClock shared();
  std::string describe() const override { return "SystemClock"; }
  std::uint64_t wall_ms() const override;
  MonoTime monotonic() const override;
};

}  // namespace qor_clock
