// qor-engine-headless: the engine without a window (see headless.hpp).

#include <string>
#include <vector>

#include "qor/engine/headless/headless.hpp"
#include "qor/engine/host/shell.hpp"
#include "qor/engine/host/startup_trace.hpp"

int main(int argc, char** argv) {
  // The first reading fixes the clock's monotonic zero: every
  // `since_start_ms` counts from here.
  auto clock = qor_clock::SystemClock::shared();
  (void)clock->monotonic();
  qor_engine::startup_trace::mark(*clock, "main was entered");

  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = qor_engine::headless::parse_args(args);
  if (!options) {
    qor_engine::host::shell_line(options.error());
    qor_engine::host::shell_line(qor_engine::headless::kUsage);
    return 2;
  }
  qor_engine::headless::run(clock, *options);
}
