// A first fill of a new library killed part way, then started again as a
// person would: the library must come out as if nothing had happened.

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "scan_fixture.hpp"

using namespace library_test;
using qor_library::scan::Scope;

namespace {

constexpr std::uint32_t kFiles = 3000;
constexpr int kMoments = 20;
// Moments run side by side, each in a library of its own, so that twenty
// first fills take the time of a few.
constexpr int kSideBySide = 4;

// How a moment's run ended, as its process's exit code.
enum Outcome : int {
  kCutAndResumed = 0,
  kFinishedBeforeTheKill = 1,
  kScannerDidNotStart = 2,
  kReopenFailed = 3,
  kNotResumed = 4,
  kResumedScanFailed = 5,
  kStillRebuilding = 6,
};

class ScanCrash : public ScanTest {
 protected:
  fs::path moment_folder(int moment) { return dir.path() / fmt::format("moment-{}", moment); }

  // A library as a first start finds it: the photos, and family.json alone
  // in the hidden folder. The photos are links to the same files, so that
  // every library holds the same bytes with the same times.
  void lay_out(const fs::path& folder) {
    const qor_library::qordir::QorPaths p(folder);
    fs::create_directories(p.root);
    ASSERT_TRUE(sfs.write_json(p.family_json, family_of(me)).has_value());
    fs::copy(library / "Sam", folder / "Sam",
             fs::copy_options::recursive | fs::copy_options::create_hard_links);
  }

  fs::path timed_folder(int n) { return dir.path() / fmt::format("timed-{}", n); }

  // In a process of its own: a first fill, its scan's milliseconds written
  // to "scan-ms" beside the library.
  [[noreturn]] void run_timed(const fs::path& folder) {
    int code = 1;
    {
      auto opened = Library::open_with(config_for(folder), inputs, false);
      if (opened) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool scanned = opened->library.scan(Scope::all()).has_value();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count();
        qor_testkit::write_file(folder / "scan-ms", std::to_string(ms));
        code = scanned ? 0 : 1;
      }
    }
    ::_exit(code);
  }

  LibraryConfig config_for(const fs::path& folder) {
    LibraryConfig c = scan_config();
    c.photo_folder = folder;
    return c;
  }

  // In a process of its own: a first scan started in a child and killed
  // `after` its start, then the library opened and scanned again.
  [[noreturn]] void run_moment(const fs::path& folder, std::chrono::nanoseconds after) {
    int ready[2];
    if (::pipe(ready) != 0) ::_exit(kScannerDidNotStart);
    const pid_t scanner = ::fork();
    if (scanner == 0) {
      ::close(ready[0]);
      auto opened = Library::open_with(config_for(folder), inputs, false);
      if (!opened) ::_exit(1);
      const char c = 'r';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      ::_exit(opened->library.scan(Scope::all()).has_value() ? 0 : 1);
    }
    ::close(ready[1]);
    char c = 0;
    const bool started = scanner > 0 && ::read(ready[0], &c, 1) == 1;
    if (started) std::this_thread::sleep_for(after);
    if (scanner > 0) ::kill(scanner, SIGKILL);
    int status = 0;
    if (scanner > 0) ::waitpid(scanner, &status, 0);
    if (!started) ::_exit(kScannerDidNotStart);
    bool cut = WIFSIGNALED(status);

    int outcome = kResumedScanFailed;
    {
      auto opened = Library::open_with(config_for(folder), inputs, false);
      if (!opened) ::_exit(kReopenFailed);
      if (cut && !opened->library.rebuilding()) {
        // The fill marks itself finished once every photo is in and then
        // queues previews: a kill after the mark cut nothing of the fill.
        // A mark written early would leave photos out.
        const auto totals = opened->library.photo_totals();
        if (totals && totals->count == kFiles) cut = false;
      }
      if (cut && !opened->library.rebuilding()) {
        outcome = kNotResumed;
      } else if (opened->library.scan(Scope::all()).has_value()) {
        outcome = opened->library.rebuilding() ? kStillRebuilding
                  : cut                        ? kCutAndResumed
                                               : kFinishedBeforeTheKill;
      }
    }
    ::_exit(outcome);
  }

  // The photos as a person sees them: content, where it lies, when taken.
  static std::string photos_table(const fs::path& index) {
    return sqlite3_lines(index,
                         "SELECT hex(p.hash), f.rel_path, p.capture_ms FROM photos p JOIN files f "
                         "ON f.hash = p.hash ORDER BY f.rel_path");
  }
};

TEST_F(ScanCrash, AFirstFillKilledAtAnyMomentEndsAsAnUninterruptedOne) {
  for (std::uint32_t i = 0; i < kFiles; ++i)
    put(fmt::format("Sam/{:02}/p{:05}.png", i % 30, i), picture_bytes(i));

  // The uninterrupted fill, and how long a scan takes with as many beside
  // it as the moments will have: timed alone, or while the machine was
  // busier than it is when the moments run, the kills would come after
  // most scans had ended.
  std::vector<pid_t> timers;
  for (int t = 1; t < kSideBySide; ++t) {
    lay_out(timed_folder(t));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) run_timed(timed_folder(t));
    timers.push_back(child);
  }
  const fs::path whole_folder = moment_folder(-1);
  lay_out(whole_folder);
  std::chrono::nanoseconds whole{0};
  fs::path whole_index;
  {
    auto opened = Library::open_with(config_for(whole_folder), inputs, false);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    const auto t0 = std::chrono::steady_clock::now();
    auto report = opened->library.scan(Scope::all());
    whole = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(report.has_value()) << report.error().debug();
    ASSERT_EQ(report->photos_added, kFiles);
    whole_index = opened->library.index_path();
  }
  for (int t = 1; t < kSideBySide; ++t) {
    int status = 0;
    ASSERT_EQ(::waitpid(timers[static_cast<std::size_t>(t - 1)], &status, 0),
              timers[static_cast<std::size_t>(t - 1)]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "timed fill " << t;
    const auto ms = std::stoll(qor_testkit::read_file(timed_folder(t) / "scan-ms"));
    whole = std::min<std::chrono::nanoseconds>(whole, std::chrono::milliseconds(ms));
  }
  const std::string want = photos_table(whole_index);
  ASSERT_EQ(sqlite3_lines(whole_index, "SELECT count(*) FROM reports WHERE kind = 3"), "0\n");

  // No library thread runs in this process from here on: the moments are
  // forked from it.
  std::map<pid_t, int> running;
  std::map<int, int> outcomes;
  const auto wait_one = [&] {
    int status = 0;
    const pid_t done = ::waitpid(-1, &status, 0);
    ASSERT_GT(done, 0);
    outcomes[running.at(done)] = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    running.erase(done);
  };
  for (int moment = 0; moment < kMoments; ++moment) {
    lay_out(moment_folder(moment));
    if (running.size() == kSideBySide) wait_one();
    // The moments spread over the length of a whole scan, the first one
    // as it starts.
    const auto after = whole * moment / kMoments;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) run_moment(moment_folder(moment), after);
    running[child] = moment;
  }
  while (!running.empty()) wait_one();

  int cut = 0;
  for (int moment = 0; moment < kMoments; ++moment) {
    SCOPED_TRACE(moment);
    const int outcome = outcomes.at(moment);
    EXPECT_TRUE(outcome == kCutAndResumed || outcome == kFinishedBeforeTheKill) << outcome;
    if (outcome == kCutAndResumed) ++cut;
    const fs::path index = qor_library::qordir::QorPaths(moment_folder(moment)).index;
    EXPECT_EQ(sqlite3_lines(index, "SELECT count(*) FROM photos"), fmt::format("{}\n", kFiles));
    EXPECT_EQ(sqlite3_lines(index, "SELECT count(*) FROM reports WHERE kind = 3"), "0\n");
    EXPECT_EQ(photos_table(index), want);
    EXPECT_EQ(sqlite3_lines(index, "PRAGMA integrity_check"), "ok\n");
  }
  // A run the kill did not reach has to end right too; none reached would
  // make the test say nothing.
  RecordProperty("runs_cut", cut);
  EXPECT_GT(cut, kMoments / 2);
}

}  // namespace
