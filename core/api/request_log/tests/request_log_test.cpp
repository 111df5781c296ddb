/*
 * Checks path masking, line text, preview summaries and the logging layer, with time coming from a
 * manual clock so that durations are exact. The layer tests wrap a fake handler that moves the
 * clock while the request is in progress, run it to its end on a test loop and compare what the
 * captured writer received. The handler and the layer must share one clock, or the measured time
 * would not match.
 */
#include "qor/api/request_log/request_log.hpp"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "qor/async/task.hpp"
#include "qor/async/test_loop.hpp"
#include "qor/clock/manual_clock.hpp"

namespace qor_api::request_log {
namespace {

using namespace std::chrono_literals;

// Two rows mark the length limit: the 25 letters a to y are masked, the 24 letters a to x are
// kept. Others mark the digit limit, with four digits kept and five masked, and show that a
// capital or a colon is enough to mask a segment.
TEST(RouteClass, MasksIdentifierSegments) {
  std::string hash(64, 'a');
  hash[0] = '0';
  struct Case {
    std::string path, cls;
  };
  for (const auto& c : std::vector<Case>{
           {"/api/v1/photos/" + hash, "/api/v1/photos/:id"},
           {"/api/v1/media/" + hash + "/preview-320", "/api/v1/media/:id/preview-320"},
           {"/api/v1/cameras/known", "/api/v1/cameras/known"},
           {"/api/v1/setup/recovery-words", "/api/v1/setup/recovery-words"},
           {"/api/v1/pairing/pr_0a1b/confirm", "/api/v1/pairing/pr_0a1b/confirm"},
           {"/api/v1/pairing/abc12345/confirm", "/api/v1/pairing/:id/confirm"},
           {"/api/v1/jobs/job_1234", "/api/v1/jobs/job_1234"},
           {"/api/v1/albums/Alb", "/api/v1/albums/:id"},
           {"/api/v1/albums/alb:hand:x", "/api/v1/albums/:id"},
           {"/api/v1/x/abcdefghijklmnopqrstuvwxy", "/api/v1/x/:id"},
           {"/api/v1/x/abcdefghijklmnopqrstuvwx", "/api/v1/x/abcdefghijklmnopqrstuvwx"},
           {"/api/v1//photos//", "/api/v1/photos"},
           {"/api/v1/", "/api/v1"},
           {"/api/v1", "<other>"},
           {"/index.html", "<other>"},
       }) {
    EXPECT_EQ(route_class(c.path), c.cls) << c.path;
  }
}

TEST(Line, ShortAndFullForms) {
  Note note;
  note.items = 40;
  // The short form leaves out stage timings; the full form below adds those that are set.
  EXPECT_EQ(line("GET", "/api/v1/photos", 200, 35, note, false),
            "GET api/v1/photos 200 35ms items=40");
  Note::set_micros(note.index, 650ms);
  EXPECT_EQ(line("GET", "/api/v1/photos", 200, 700, note, true),
            "GET api/v1/photos 200 700ms items=40 index=650ms");
  // Set after index but printed before it, because line() has a fixed stage order; 1500
  // microseconds are cut to 1ms.
  Note::set_micros(note.wait, 1500us);
  Note::set_micros(note.encode, 0us);
  EXPECT_EQ(line("GET", "/api/v1/photos", 200, 700, note, true),
            "GET api/v1/photos 200 700ms items=40 wait=1ms index=650ms encode=0ms");
  // A fresh Note has nothing set, so even the full form adds nothing after the time.
  EXPECT_EQ(line("GET", "<unmatched>", 404, 1, Note{}, true), "GET <unmatched> 404 1ms");
  Note::set_micros(note.read, std::chrono::nanoseconds::max());
  // Even the longest duration must not be taken for a stage that was never set.
  EXPECT_NE(note.read.load(), Note::kUnset);
}

TEST(Previews, TwentyOneAcrossFiveSecondsGiveOneSummary) {
  auto clock = qor_clock::ManualClock::shared();
  Previews p(clock);
  std::vector<std::string> summaries;
  // Requests fall at 0, 200 and so on up to 3800 ms, with times of 10 to 29 ms, which sum to 390.
  // The loop leaves the clock at 4000 ms.
  for (int i = 0; i < 20; ++i) {
    if (auto s = p.count(10 + i)) summaries.push_back(*s);
    clock->advance(200ms);  // 20 requests inside 4 s
  }
  EXPECT_TRUE(summaries.empty());
  // Brings the clock to 5100 ms after the first request, past the 5000 ms limit, so the next count
  // gives the summary.
  clock->advance(1100ms);
  if (auto s = p.count(5)) summaries.push_back(*s);
  ASSERT_EQ(summaries.size(), 1u);
  // (10+...+29 + 5) / 21 = 395 / 21
  EXPECT_EQ(summaries[0], "previews: 21 requests in 5100ms, average 18ms, slowest 29ms");
  // The next one is due 5 s after this summary.
  clock->advance(4999ms);
  // Only 4999 ms have passed, so there is no summary, but the request is kept for the next one: (1
  // + 3) / 2 = 2 ms.
  EXPECT_FALSE(p.count(1));
  clock->advance(1ms);
  EXPECT_EQ(p.count(3), "previews: 2 requests in 5000ms, average 2ms, slowest 3ms");
}

// Collects what the layer writes. The writer holds a pointer to this object, so it must outlive
// the handler that was given the writer.
struct Captured {
  std::mutex mu;
  std::vector<std::pair<Level, std::string>> lines;
  Writer writer() {
    return [this](Level l, std::string_view t) {
      std::lock_guard lock(mu);
      // The text is only a view during the call, so it is copied.
      lines.emplace_back(l, std::string(t));
    };
  }
};

// A handler that takes `elapsed` on the manual clock and answers `status`.
http::Handler timed(std::shared_ptr<qor_clock::ManualClock> clock,
                    std::chrono::milliseconds elapsed, std::uint16_t status,
                    std::uint64_t items = Note::kUnset,
                    std::chrono::microseconds index = std::chrono::microseconds(-1)) {
  // Captures by value, so the handler keeps its own reference to the clock after timed() returns.
  return [=](http::Request& req) -> asio::awaitable<http::Response> {
    // Relies on the log layer having put a Note in the request; this handler is not meant to run
    // without it.
    auto note = req.extensions.get<Note>();
    if (items != Note::kUnset) note->items = items;
    // A negative index means the stage stays unset, while 0 would be stored and printed.
    if (index.count() >= 0) Note::set_micros(note->index, index);
    // Falls between the layer's two clock readings, so the logged time is exactly elapsed.
    clock->advance(elapsed);
    http::Response r;
    r.status = status;
    co_return r;
  };
}

// Runs one request to its end and gives its status, or 0 when the task has no result. The handler
// is taken by reference and the request is a local, so both outlive the coroutine that uses them.
std::uint16_t run(http::Handler& h, std::string method, std::string target) {
  qor_async::TestLoop loop;
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  auto task = qor_async::spawn(loop.ex(), h(req));
  // Runs the task on this thread, so the wait below finds it finished.
  loop.drain();
  auto r = task.wait_blocking();
  return r ? r->status : 0;
}

// Each case fits one rule, tried in the order slow, preview, events, plain line. The 499 and 500
// ms media cases sit on both sides of the slow limit: the first is only counted, the second gets a
// warning.
TEST(LogLayer, WritesOneLineByTheFirstRuleThatFits) {
  auto clock = qor_clock::ManualClock::shared();
  struct Case {
    std::string method, target;
    std::chrono::milliseconds elapsed;
    std::uint16_t status;
    std::uint64_t items;
    std::chrono::microseconds index;
    std::optional<std::pair<Level, std::string>> want;
  };
  std::string hash(64, 'f');
  std::vector<Case> cases{
      {"GET",
       "/api/v1/photos?limit=40",
       35ms,
       200,
       40,
       -1us,
       {{Level::info, "GET api/v1/photos 200 35ms items=40"}}},
      {"GET",
       "/api/v1/photos",
       700ms,
       200,
       40,
       650000us,
       {{Level::warn, "slow GET api/v1/photos 200 700ms items=40 index=650ms"}}},
      {"GET",
       "/api/v1/nothing/" + hash,
       1ms,
       404,
       Note::kUnset,
       -1us,
       {{Level::info, "GET <unmatched> 404 1ms"}}},
      // A media request answered 404 is an ordinary line, not a preview.
      {"GET",
       "/api/v1/media/" + hash + "/preview-320",
       2ms,
       404,
       Note::kUnset,
       -1us,
       {{Level::info, "GET <unmatched> 404 2ms"}}},
      {"PATCH",
       "/api/v1/settings",
       3ms,
       401,
       Note::kUnset,
       -1us,
       {{Level::info, "PATCH api/v1/settings 401 3ms"}}},
      {"GET", "/api/v1/media/" + hash + "/preview-320?mt=x", 499ms, 200, Note::kUnset, -1us,
       std::nullopt},
      {"GET",
       "/api/v1/media/" + hash + "/preview-320",
       500ms,
       200,
       Note::kUnset,
       -1us,
       {{Level::warn, "slow GET api/v1/media/:id/preview-320 200 500ms"}}},
      {"GET", "/api/v1/events?ticket=tk_1", 10ms, 101, Note::kUnset, -1us, std::nullopt},
      {"OPTIONS",
       "/anything",
       0ms,
       204,
       Note::kUnset,
       -1us,
       {{Level::info, "OPTIONS <other> 204 0ms"}}},
  };
  for (const auto& c : cases) {
    Captured cap;
    // New counters for each case start their window at its first preview, so time from earlier
    // cases on the shared clock cannot make a summary due.
    auto previews = std::make_shared<Previews>(clock);
    auto h = log({.clock = clock, .writer = cap.writer(), .previews = previews},
                 timed(clock, c.elapsed, c.status, c.items, c.index));
    EXPECT_EQ(run(h, c.method, c.target), c.status);
    if (c.want) {
      ASSERT_EQ(cap.lines.size(), 1u) << c.target;
      EXPECT_EQ(cap.lines[0], *c.want);
    } else {
      // Nothing is written either for a first preview, whose window is 0 ms, or for an events
      // request that is not slow.
      EXPECT_TRUE(cap.lines.empty()) << c.target;
    }
  }
}

// Each pass takes 10 ms in the handler and 200 ms after it, so the previews are counted at 10, 220
// and so on up to 4000 ms, and none is due for a summary.
TEST(LogLayer, PreviewsAreSummarisedNotLogged) {
  auto clock = qor_clock::ManualClock::shared();
  Captured cap;
  auto h =
      log({.clock = clock, .writer = cap.writer(), .previews = std::make_shared<Previews>(clock)},
          timed(clock, 10ms, 200));
  std::string path = "/api/v1/media/" + std::string(64, 'a') + "/preview-320";
  for (int i = 0; i < 20; ++i) {
    run(h, "GET", path);
    clock->advance(200ms);
  }
  EXPECT_TRUE(cap.lines.empty());
  clock->advance(1000ms);
  // Counted at 4200 + 1000 + 10 = 5210 ms, which is 5200 ms after the first, so this request
  // writes the summary for all 21.
  run(h, "GET", path);
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_TRUE(cap.lines[0].second.starts_with("previews: 21 requests in ")) << cap.lines[0].second;
}

}  // namespace
}  // namespace qor_api::request_log
