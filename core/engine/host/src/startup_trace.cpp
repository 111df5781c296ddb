/*
 * Stamps start-up messages with the milliseconds since the clock's zero; marks are held until a
 * flush, while a direct log line needs none.
 */
#include "qor/engine/host/startup_trace.hpp"

#include "qor/applog/event.hpp"
#include "qor/applog/startup.hpp"

namespace qor_engine::startup_trace {

namespace {
std::uint64_t since_start_ms(const qor_clock::Clock& clock) {
  return clock.monotonic().millis_since(qor_clock::MonoTime::zero());
}
}  // namespace

void mark(const qor_clock::Clock& clock, std::string_view text) {
  // The time is taken here, so a late flush does not change it.
  qor_applog::startup::mark(std::string(text), since_start_ms(clock));
}

void flush() { qor_applog::startup::flush("qor_desktop::startup_trace"); }

void log_since_start(const qor_clock::Clock& clock, std::string_view text) {
  qor_applog::info("qor_desktop::shell", text,
                   {qor_applog::num("since_start_ms", since_start_ms(clock))});
}

}  // namespace qor_engine::startup_trace
