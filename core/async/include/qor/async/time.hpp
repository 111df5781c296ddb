#pragma once
// Timers and time-outs on the program's `Clock`.
//
// Deadlines are monotonic instants of the clock handed in. On the system
// clock a sleep is an ordinary Asio timer; on `qor_clock::ManualClock` a
// sleep ends as soon as a test advances the clock past the deadline, with
// no real waiting; on any other clock it waits in real time and re-checks
// that clock, so it never ends early.
//
//   co_await qor_async::sleep(clock, 15s);
//   auto r = co_await qor_async::timeout(clock, 1s, rx.recv());
//   if (!r) ...   // r.error().kind() == Error::Kind::timed_out

#include <chrono>
#include <expected>
#include <type_traits>
#include <variant>

#include "qor/async/asio.hpp"
#include "qor/async/error.hpp"
#include "qor/async/select.hpp"
#include "qor/clock/clock.hpp"

namespace qor_async {

// Waits until `clock->monotonic()` reaches `deadline`.
asio::awaitable<void> sleep_until(qor_clock::SharedClock clock, qor_clock::MonoTime deadline);
// Waits for `d` on `clock` (zero or negative returns at once).
asio::awaitable<void> sleep(qor_clock::SharedClock clock, std::chrono::nanoseconds d);

// Runs `op` for at most `d`; when the time runs out first, `op` is
// cancelled (and has ended) and the result is Error::timed_out.
template <class T>
asio::awaitable<std::expected<T, Error>> timeout(qor_clock::SharedClock clock,
                                                 std::chrono::nanoseconds d,
                                                 asio::awaitable<T> op) {
  // The deadline counts from the call, not from when the timer branch runs.
  auto deadline = clock->monotonic().saturating_add(d);
  auto r = co_await select(std::move(op), sleep_until(std::move(clock), deadline));
  if (r.index() == 1) co_return std::unexpected(Error::timed_out());
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Error>{};
  } else {
    co_return std::move(std::get<0>(r));
  }
}

}  // namespace qor_async
