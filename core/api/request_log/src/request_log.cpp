/*
 * Wraps a handler so that each request is timed and then logged as a line, added to a preview
 * summary or left out. The wrapper puts a Note in the request before the inner handler runs and
 * reads it back afterwards, so a handler can add an item count and stage timings. Paths are
 * reduced to a class with identifiers masked before they reach a line. The preview counters are
 * shared between requests and use atomics in place of a lock.
 */
#include "qor/api/request_log/request_log.hpp"

#include <fmt/format.h>

#include "qor/applog/event.hpp"

namespace qor_api::request_log {
namespace {

constexpr std::string_view kTarget = "qor_api::request_log";
constexpr std::string_view kApiPrefix = "/api/v1/";
constexpr std::uint64_t kSummaryEveryMs = 5000;
constexpr std::uint64_t kSlowMs = 500;

// Takes a non-empty segment, as it reads the first character. Digits are counted over the whole
// segment, not in a row: "job_1234" has four and stays, "abc12345" has five and is masked.
bool masked(std::string_view seg) {
  if (seg.size() > 24) return true;
  if (seg.front() < 'a' || seg.front() > 'z') return true;
  int digits = 0;
  for (char c : seg) {
    bool lower = c >= 'a' && c <= 'z';
    bool digit = c >= '0' && c <= '9';
    if (!lower && !digit && c != '-' && c != '_') return true;
    if (digit && ++digits >= 5) return true;
  }
  return false;
}

std::uint64_t mono_ns(const qor_clock::Clock& clock) {
  auto t = clock.monotonic();
  return t.secs() * 1'000'000'000u + t.subsec_nanos();
}

// A failed exchange reloads cur, so the loop retries only while v is still the larger; the cell
// never goes down here.
void raise_to(std::atomic<std::uint64_t>& cell, std::uint64_t v) {
  auto cur = cell.load();
  while (v > cur && !cell.compare_exchange_weak(cur, v)) {
  }
}

}  // namespace

// Negative durations become 0 and parts of a microsecond are cut off, so 1999 ns is stored as 1.
void Note::set_micros(std::atomic<std::uint64_t>& cell, std::chrono::nanoseconds d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  std::uint64_t v = us < 0 ? 0 : static_cast<std::uint64_t>(us);
  cell.store(v == kUnset ? kUnset - 1 : v);
}

// Empty segments are skipped, so "/api/v1//photos//" gives "/api/v1/photos". The prefix includes
// its final slash, which makes a bare "/api/v1" fall under "<other>".
std::string route_class(std::string_view path) {
  if (!path.starts_with(kApiPrefix)) return "<other>";
  std::string out = "/api/v1";
  auto rest = path.substr(kApiPrefix.size());
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto seg = rest.substr(0, slash);
    if (!seg.empty()) {
      out += '/';
      out += masked(seg) ? std::string_view(":id") : seg;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::string line(std::string_view method, std::string_view route_class, std::uint16_t status,
                 std::uint64_t ms, const Note& note, bool full) {
  while (route_class.starts_with('/')) route_class.remove_prefix(1);
  // One line a request: built by appending, without a format string.
  std::string out;
  out.reserve(method.size() + route_class.size() + 48);
  out.append(method);
  out.push_back(' ');
  out.append(route_class);
  out.push_back(' ');
  out.append(fmt::format_int(status).c_str());
  out.push_back(' ');
  out.append(fmt::format_int(ms).c_str());
  out.append("ms");
  // Zero items is a real count and is printed; only kUnset leaves the field out.
  if (auto items = note.items.load(); items != Note::kUnset) {
    out.append(" items=");
    out.append(fmt::format_int(items).c_str());
  }
  if (full) {
    auto stage = [&](std::string_view name, const std::atomic<std::uint64_t>& cell) {
      // Microseconds are cut down to whole milliseconds, so 1500 prints as 1ms and a stage of 0
      // still shows.
      if (auto v = cell.load(); v != Note::kUnset) out += fmt::format(" {}={}ms", name, v / 1000);
    };
    stage("wait", note.wait);
    stage("index", note.index);
    stage("read", note.read);
    stage("encode", note.encode);
  }
  return out;
}

Previews& Previews::process() {
  static Previews p(qor_clock::SystemClock::shared());
  return p;
}

std::optional<std::string> Previews::count(std::uint64_t ms) {
  count_.fetch_add(1);
  sum_ms_.fetch_add(ms);
  raise_to(slowest_ms_, ms);

  auto now_ns = mono_ns(*clock_);
  std::uint64_t start = start_ns_.load();
  if (start == 0) {
    std::uint64_t mine = now_ns + 1;
    // When another request set the start first, the failed exchange loads its value into start, so
    // both measure from the same moment.
    start = start_ns_.compare_exchange_strong(start, mine) ? mine : start;
  }
  // Another thread's start can be later than this thread's reading; the check keeps the unsigned
  // subtraction from wrapping.
  std::uint64_t now_ms = now_ns + 1 > start ? (now_ns + 1 - start) / 1'000'000 : 0;
  std::uint64_t last = last_summary_ms_.load();
  std::uint64_t window = now_ms > last ? now_ms - last : 0;
  // The request is already counted above, so one that arrives too early still appears in the next
  // summary.
  if (window < kSummaryEveryMs) return std::nullopt;
  // One request wins the right to write this summary.
  if (!last_summary_ms_.compare_exchange_strong(last, now_ms)) return std::nullopt;
  auto n = count_.exchange(0);
  auto sum = sum_ms_.exchange(0);
  auto slowest = slowest_ms_.exchange(0);
  // Also keeps the average below from dividing by zero.
  if (n == 0) return std::nullopt;
  return fmt::format("previews: {} requests in {}ms, average {}ms, slowest {}ms", n, window,
                     sum / n, slowest);
}

void write_to_app_log(Level level, std::string_view text) {
  // Held and written in batches: a file write a request would cost more
  // than answering many of the small ones.
  qor_applog::emit_later(level == Level::warn ? qor_applog::Level::Warn : qor_applog::Level::Info,
                         kTarget, text);
}

void count_preview(std::uint64_t ms) {
  if (auto summary = Previews::process().count(ms)) write_to_app_log(Level::info, *summary);
}

http::Handler log(LogOptions options, http::Handler inner) {
  // The captures live in the handler object, not in the coroutine frame, so the handler must
  // outlive the requests it is answering.
  return [opts = std::move(options),
          inner = std::move(inner)](http::Request& req) -> asio::awaitable<http::Response> {
    auto start = opts.clock->monotonic();
    auto note = std::make_shared<Note>();
    req.extensions.put(note);
    // Method and class are taken before the inner handler gets the request, which it may change.
    std::string method = req.method;
    auto cls = route_class(req.path());

    // If this throws, the exception passes through and no line is written.
    auto res = co_await inner(req);

    auto ms = opts.clock->monotonic().millis_since(start);
    // Must come before the tests below: it turns a media 404 into an ordinary line instead of a
    // preview count.
    if (res.status == 404) cls = "<unmatched>";
    // Slowness is tested first, so a preview or events request of 500 ms or more still gets its
    // warning.
    if (ms >= kSlowMs) {
      opts.writer(Level::warn, "slow " + line(method, cls, res.status, ms, *note, true));
    } else if (cls.starts_with("/api/v1/media/")) {
      auto summary = opts.previews ? opts.previews->count(ms) : Previews::process().count(ms);
      if (summary) opts.writer(Level::info, *summary);
    } else if (cls != "/api/v1/events") {
      opts.writer(Level::info, line(method, cls, res.status, ms, *note, false));
    }
    co_return res;
  };
}

}  // namespace qor_api::request_log
