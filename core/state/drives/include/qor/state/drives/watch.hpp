#pragma once
// The drive watcher of the Photo home: every 30 s after the last look
// ended (the first 5 s after start) it copies missing photos back from the
// plugged backup drives and then runs a copy to each drive that is due, one
// after another.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/clock/clock.hpp"

namespace qor_state {
class EngineState;
}

namespace qor_state::drives {

namespace asio = qor_async::asio;

inline constexpr std::chrono::seconds kFirstLook{5};
inline constexpr std::chrono::seconds kLookEvery{30};
// A drive whose last copy was complete is copied again after this long.
inline constexpr std::uint64_t kCopyAgainMs = 600'000;

// One look; blocking. Silent without a family or on another role. The
// drives of `now` are copied if plugged in even when no copy is due (a
// copy the guard held, just let go on).
void usb_check(const EngineState& state, const std::vector<std::string>& now = {});

// The recorded drives whose copies the guard holds.
std::vector<std::string> usb_held_by_guard(const EngineState& state);

// Holds the engine state only for each look: once it is gone, the task
// ends at its next look. `look_every` is the wait after each look.
asio::awaitable<void> watch_usb_mirrors(
    std::weak_ptr<const EngineState> state, qor_clock::SharedClock clock,
    std::chrono::milliseconds look_every = std::chrono::milliseconds(kLookEvery));

}  // namespace qor_state::drives
