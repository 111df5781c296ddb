#pragma once
// busy.json: one compact JSON line in the app-data folder that tells other
// programs on the computer whether the engine is moving photos, and since
// when, with a heartbeat so that a marker left by a run that ended badly
// can be told apart:
//
//   {"busy":true,"reason":"backup","since_ms":…,"updated_at_ms":…}
//
// The engine only writes it: when the reason changes, every 30 s while
// busy, on the watch's first cycle (replacing what an earlier run left),
// and as idle at quit. It is not synced and carries no version.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qor/async/asio.hpp"
#include "qor/clock/clock.hpp"
#include "qor/state/engine/status_types.hpp"

namespace qor_state::busy {

namespace asio = boost::asio;

inline constexpr std::string_view kFileName = "busy.json";
inline constexpr std::chrono::seconds kCycle{5};
inline constexpr std::int64_t kHeartbeatMs = 30'000;

// "none", "backup", "camera import" or "restore".
std::string_view word(std::optional<BusyReason> reason);

// The file's text: keys busy, reason, since_ms, updated_at_ms in that
// order, no white space, no line end.
std::string render(std::optional<BusyReason> reason, std::int64_t since_ms,
                   std::int64_t updated_at_ms);

// Creates the folder, writes "busy.json.tmp" there and renames it over
// busy.json. Any failure is silent and leaves no temporary file.
void write_atomic(const std::filesystem::path& folder, std::string_view text);

// What the watch remembers between cycles, and its decision.
class Marker {
 public:
  // The text to write at `now_ms` for `reason`, or nothing: always the
  // first time and when the reason changed (since now); while the same
  // busy reason holds, once 30 s have passed since the last write (since
  // kept); never again while idle.
  std::optional<std::string> next(std::optional<BusyReason> reason, std::int64_t now_ms);

 private:
  bool written_ = false;
  std::optional<BusyReason> reason_;
  std::int64_t since_ms_ = 0;
  std::int64_t last_write_ms_ = 0;
};

// One reading of the engine: gone ends the watch.
struct Reading {
  bool gone = false;
  std::optional<BusyReason> reason;
};

// Every 5 s on `clock`: reads, decides and awaits `write` before it
// sleeps again. Ends when a reading says the engine is gone.
asio::awaitable<void> watch(qor_clock::SharedClock clock, std::function<Reading()> read,
                            std::function<asio::awaitable<void>(std::string)> write);

}  // namespace qor_state::busy
