#include "qor/applog/start.hpp"

#include <cxxabi.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "qor/applog/line.hpp"
#include "qor/applog/scrub.hpp"

namespace qor_applog {

std::string ClockTime::timestamp() const { return format_timestamp(clock_->wall_ms()); }

namespace {

// The last few lines of a batch as given and as scrubbed. A batch is
// mostly the request log's lines, and a burst of one request logs the
// same line many times over within one second: scrubbing it once is
// enough, as the result depends on the line alone.
class RecentScrubs {
 public:
  void scrub(std::string& line) {
    for (const auto& e : entries_) {
      if (e.filled && e.in == line) {
        line = e.out;
        return;
      }
    }
    auto& e = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    e.in = line;
    e.out = scrub_line(line);
    e.filled = true;
    line = e.out;
  }

 private:
  struct Entry {
    std::string in, out;
    bool filled = false;
  };
  std::array<Entry, 4> entries_;
  std::size_t next_ = 0;
};

}  // namespace

FileSink::FileSink(LogFiles files, HeldOptions held)
    : files_(files),
      time_(files.clock()),
      held_(std::make_unique<HeldLines>(
          files.clock(),
          [files](std::vector<std::string>& lines) {
            RecentScrubs recent;
            for (auto& line : lines) recent.scrub(line);
            std::erase_if(lines, [](const std::string& line) { return line.empty(); });
            files.append_lines(lines);
          },
          held)) {}

bool target_enabled(Level level, std::string_view target) {
  // Longest matching prefix wins: "qor_test_event" is longer than "qor_".
  if (target.starts_with("qor_test_event")) return false;
  if (target.starts_with("qor_")) return level <= Level::Info;
  return false;
}

bool FileSink::enabled(Level level, std::string_view target) const {
  return target_enabled(level, target);
}

void FileSink::write(const Event& event) const {
  std::string line = format_line(event, time_.wall_ms());
  if (!held_->idle()) {
    // Behind the lines held before it.
    held_->hold(std::move(line));
    held_->flush();
    return;
  }
  // Formatting and scrubbing run on the logging thread without a lock; only
  // the append takes the writer's mutex.
  line = scrub_line(line);
  if (line.empty()) return;
  files_.append(line);
}

void FileSink::write_later(const Event& event) const {
  held_->hold(format_line(event, time_.wall_ms()));
}

void FileSink::flush() const { held_->flush(); }

namespace {

std::terminate_handler g_previous_terminate = nullptr;

// The type of the exception that is ending the program, as written in the
// source ("std::runtime_error"); empty when there is none.
std::string current_exception_kind() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return {};
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !readable) return type->name();
  // The library's ABI namespace tells a reader nothing.
  std::string kind = readable.get();
  constexpr std::string_view kAbi = "__cxx11::";
  for (auto at = kind.find(kAbi); at != std::string::npos; at = kind.find(kAbi, at))
    kind.erase(at, kAbi.size());
  return kind;
}

[[noreturn]] void log_then_terminate() {
  // The source location of the failure is not known here. An exception
  // that nobody caught is named with its type and text, which the sink
  // scrubs of file and person names as it does every line.
  constexpr std::string_view kStopped =
      "a part of the app stopped on an unexpected error (a panic)";
  const std::exception_ptr current = std::current_exception();
  if (current) {
    const std::string kind = current_exception_kind();
    std::string cause;
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      cause = e.what();
    } catch (...) {
    }
    if (cause.empty()) {
      error("qor_applog", kStopped, {text("kind", kind)});
    } else {
      error("qor_applog", kStopped, {text("kind", kind), text("cause", cause)});
    }
  } else {
    error("qor_applog", kStopped);
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

bool start(std::filesystem::path folder, qor_clock::SharedClock clock, std::uint64_t budget) {
  return start_with_build(std::move(folder), std::move(clock), budget, std::nullopt);
}

bool start_with_build(std::filesystem::path folder, qor_clock::SharedClock clock,
                      std::uint64_t budget, std::optional<std::string_view> build) {
  auto files = LogFiles::with_room(std::move(folder), std::move(clock), budget);
  if (!install_default_sink(std::make_shared<FileSink>(files))) return false;
  g_previous_terminate = std::set_terminate(log_then_terminate);
  // A program that returns from main or calls exit loses no held line.
  std::atexit([] { flush(); });

  std::string build_text;
  if (build) {
    for (char c : *build) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (alnum && build_text.size() < 16) build_text.push_back(c);
    }
  }
  if (build_text.empty()) {
    info("qor_applog", "the log starts", {text("version", kAppVersion)});
  } else {
    info("qor_applog", "the log starts",
         {text("version", kAppVersion), display("build", build_text)});
  }
  return true;
}

}  // namespace qor_applog
