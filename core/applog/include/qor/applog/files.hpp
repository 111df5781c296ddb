#pragma once
// The app log's files: one file a day, "qor-YYYY-MM-DD.log", continued in
// "qor-YYYY-MM-DD.1.log" when it reaches half the byte budget; every other
// file of the folder together stays within the other half, and files of 7
// or more days ago go. The writer never reports a failure to the code that
// logs: a line that cannot be written is lost.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/clock/clock.hpp"

namespace qor_applog {

// The budget the engine starts the log with: 10 MiB.
inline constexpr std::uint64_t kDefaultBudget = 0xA00000;
// How long the writer stops trying to open a file after a failure.
inline constexpr std::uint64_t kRetryAfterMs = 60'000;

struct DayOfName {
  std::int64_t day;  // days since 1970-01-01
  bool current;      // ".log" (true) or ".1.log" (false)
  bool operator==(const DayOfName&) const = default;
};

// Recognises the log's own file names; anything else (the crash marker
// included) is never touched by the log.
std::optional<DayOfName> day_of_name(std::string_view name);
// "qor-2025-03-05.log" or, for the day's previous full file, ".1.log".
std::string log_file_name(std::int64_t day, bool current);

class LogFiles {
 public:
  // A writer with no open file; nothing is touched until the first line.
  static LogFiles with_room(std::filesystem::path folder, qor_clock::SharedClock clock,
                            std::uint64_t budget);

  // Appends one finished line (ending in a line feed).
  void append(std::string_view line) const;
  // Appends finished lines in order, each counted against the budget as
  // `append` counts it; the lines bound for one file leave in one write.
  void append_lines(std::span<const std::string> lines) const;

  const std::filesystem::path& folder() const;
  const qor_clock::SharedClock& clock() const;

 private:
  struct Inner;
  explicit LogFiles(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// Keeps every file except today's current one within `budget - budget / 2`
// bytes and removes files of 7 or more days before `today`.
void tidy_log_folder(const std::filesystem::path& folder, std::int64_t today, std::uint64_t budget);

// The newest `max` non-blank lines of the folder's log files, oldest first.
std::vector<std::string> last_lines(const std::filesystem::path& folder, std::size_t max);

}  // namespace qor_applog
