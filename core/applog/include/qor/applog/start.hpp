#pragma once
// Starting the app log: installs the sink that turns every event of the
// program's own code into a scrubbed line of the day's log file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qor/applog/event.hpp"
#include "qor/applog/files.hpp"
#include "qor/applog/held.hpp"
#include "qor/clock/clock.hpp"

namespace qor_applog {

// The application's version text, written in the log's first line.
inline constexpr std::string_view kAppVersion = "1.1.0";

// Writes the timestamp of each line from the shared clock.
class ClockTime {
 public:
  explicit ClockTime(qor_clock::SharedClock clock) : clock_(std::move(clock)) {}
  std::string timestamp() const;
  std::uint64_t wall_ms() const { return clock_->wall_ms(); }

 private:
  qor_clock::SharedClock clock_;
};

// The sink the log installs: program targets ("qor_...") at INFO and above,
// nothing of "qor_test_event..." and nothing of other libraries. Lines
// written later are timed when logged, held (see held.hpp) and scrubbed on
// the way out; a line written at once first writes every line held, so the
// files keep the order in which lines were logged.
class FileSink final : public Sink {
 public:
  explicit FileSink(LogFiles files, HeldOptions held = {});
  bool enabled(Level level, std::string_view target) const override;
  void write(const Event& event) const override;
  void write_later(const Event& event) const override;
  void flush() const override;

 private:
  LogFiles files_;
  ClockTime time_;
  std::unique_ptr<HeldLines> held_;
};

// Whether a target is written at all at this level.
bool target_enabled(Level level, std::string_view target);

bool start(std::filesystem::path folder, qor_clock::SharedClock clock, std::uint64_t budget);
// As `start`; a build text adds a `build` field of its first 16 ASCII
// letters and digits to the first line. False, with nothing installed, when
// a process-wide sink exists already.
bool start_with_build(std::filesystem::path folder, qor_clock::SharedClock clock,
                      std::uint64_t budget, std::optional<std::string_view> build);

}  // namespace qor_applog
