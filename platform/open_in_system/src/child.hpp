#pragma once
// One child program and the thread that waits for it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qor/clock/clock.hpp"
#include "qor/open_in_system/plans.hpp"

namespace qor_open_in_system::detail {

struct Exit {
  bool waited = false;  // false: waiting for it failed
  int status = -1;      // the exit status when it exited normally, else -1
  std::string out;      // standard output, when captured
};

enum class Ran : std::uint8_t { not_started, exited, still_running };

struct RunResult {
  Ran ran = Ran::not_started;
  Exit exit;
};

// Starts `program` with exactly `env`, standard input and error on
// /dev/null and standard output captured or on /dev/null, then waits at
// most `limit` on `clock` for it to end. A child still running is left to
// run; the thread waiting for it ends when it does.
RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const EnvList& env, bool capture, const qor_clock::SharedClock& clock,
              std::chrono::nanoseconds limit);

}  // namespace qor_open_in_system::detail
