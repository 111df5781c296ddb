#pragma once
// How long each step of the start takes, counted from `main`: the clock's
// monotonic time, whose zero is main's first reading. Marks made before the
// log runs are held and written in one go once it does.

#include <string_view>

#include "qor/clock/clock.hpp"

namespace qor_engine::startup_trace {

// Holds `text` with the time now.
void mark(const qor_clock::Clock& clock, std::string_view text);
// Writes every held mark, in order, each with its own `since_start_ms`; the
// list is left empty.
void flush();
// Writes one line at once, with `since_start_ms` now.
void log_since_start(const qor_clock::Clock& clock, std::string_view text);

}  // namespace qor_engine::startup_trace
