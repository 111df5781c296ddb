#pragma once
// The request log: one short line per request (method, route with its
// identifiers masked, status, time), a "slow " warning with stage timings
// for requests of 500 ms or more, and, for the page's many preview loads,
// one summary line at most every 5 seconds instead of a line each.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qor/api/http/message.hpp"
#include "qor/clock/clock.hpp"

namespace qor_api::request_log {

// What a handler adds to its request's line; shared between the layer and
// the handler (which may fill it from the blocking pool).
struct Note {
  static constexpr std::uint64_t kUnset = std::numeric_limits<std::uint64_t>::max();

  std::atomic<std::uint64_t> items{kUnset};
  // Stage timings in microseconds.
  std::atomic<std::uint64_t> wait{kUnset};
  std::atomic<std::uint64_t> index{kUnset};
  std::atomic<std::uint64_t> read{kUnset};
  std::atomic<std::uint64_t> encode{kUnset};

  // Stores a duration; one too large to fit is stored as the largest value
  // that still reads as set.
  static void set_micros(std::atomic<std::uint64_t>& cell, std::chrono::nanoseconds d);
};

std::string route_class(std::string_view path);

// "GET api/v1/albums 200 12ms", then " items=N" when set, then (full only)
// the stage timings that are set.
std::string line(std::string_view method, std::string_view route_class, std::uint16_t status,
                 std::uint64_t ms, const Note& note, bool full);

// Counts preview requests and gives the summary line when one is due. One
// instance serves the whole process (`Previews::process`); tests make
// their own on a manual clock.
class Previews {
 public:
  explicit Previews(qor_clock::SharedClock clock) : clock_(std::move(clock)) {}
  static Previews& process();

  // Adds one preview request of `ms`; gives the summary to write, if due.
  std::optional<std::string> count(std::uint64_t ms);

 private:
  qor_clock::SharedClock clock_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sum_ms_{0};
  std::atomic<std::uint64_t> slowest_ms_{0};
  // Monotonic nanoseconds of the first preview request, plus one (0: none yet).
  std::atomic<std::uint64_t> start_ns_{0};
  std::atomic<std::uint64_t> last_summary_ms_{0};
};

// Adds a preview request to the process-wide counters and writes the
// summary when due.
void count_preview(std::uint64_t ms);

// Where lines go: the app log by default, where they are held and written
// in batches a moment later (see qor/applog/held.hpp).
enum class Level : std::uint8_t { info, warn };
using Writer = std::function<void(Level, std::string_view text)>;
void write_to_app_log(Level level, std::string_view text);

struct LogOptions {
  qor_clock::SharedClock clock = qor_clock::SystemClock::shared();
  Writer writer = write_to_app_log;
  // The process-wide counters when null.
  std::shared_ptr<Previews> previews = nullptr;
};

http::Handler log(LogOptions options, http::Handler inner);

}  // namespace qor_api::request_log
