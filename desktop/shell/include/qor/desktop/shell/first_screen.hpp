#pragma once
// The first-screen watchdog of one window: when the page has not said that
// it drew its first screen after 15 s of visible time, reload it; after 15 s
// more, make the window again; a window made that way gets one last 15 s
// and then only a warning. Hidden time does not count.

#include <chrono>
#include <cstdint>

#include "qor/clock/mono_time.hpp"

namespace qor_desktop::shell {

inline constexpr std::chrono::milliseconds kWatchStep{500};
inline constexpr std::chrono::seconds kWatchLimit{15};

class FirstScreenWatch {
 public:
  enum class Step : std::uint8_t { wait, end, reload, remake };

  // `remade_by_watch`: this window replaced one the watchdog gave up on.
  FirstScreenWatch(qor_clock::MonoTime start, bool remade_by_watch)
      : count_from_(start), stage_(remade_by_watch ? 2 : 0) {}

  // One look, every `kWatchStep`, at the window: whether it still exists,
  // whether it is visible, and whether its page drew its first screen.
  // Logs the warnings; the caller reloads or remakes on those steps.
  Step look(qor_clock::MonoTime now, bool exists, bool visible, bool drawn);

 private:
  qor_clock::MonoTime count_from_;
  int stage_;
};

}  // namespace qor_desktop::shell
