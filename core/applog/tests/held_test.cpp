// Lines held and written in batches: by the writer on its interval (on the
// manual clock), by the thread that fills the buffer, at a flush and at the
// end; and a file sink whose later lines end up as its lines at once would.
#include "qor/applog/held.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "qor/applog/files.hpp"
#include "qor/applog/line.hpp"
#include "qor/applog/start.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/testkit/threads.hpp"

using namespace qor_applog;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qor_testkit::eventually;
using qor_testkit::read_file;
using qor_testkit::TempDir;

namespace {

// Every batch the write function was given, and the thread it ran on.
struct Batches {
  std::mutex mu;
  std::vector<std::vector<std::string>> got;
  std::vector<std::thread::id> threads;

  HeldLines::Write write() {
    return [this](std::vector<std::string>& lines) {
      std::lock_guard lock(mu);
      got.push_back(lines);
      threads.push_back(std::this_thread::get_id());
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

std::int64_t held_day(std::uint64_t wall_ms) {
  return static_cast<std::int64_t>(wall_ms / kMsPerDay);
}

}  // namespace

TEST(HeldLines, ABatchLeavesInOrderOnceItsWaitHasPassed) {
  auto clock = qor_clock::ManualClock::shared();
  Batches b;
  HeldLines held(clock, b.write(), {.every = 100ms, .capacity = 1 << 20});
  held.hold("one\n");
  held.hold("two\n");
  // The writer waits on the clock, which has not moved.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  EXPECT_EQ(b.count(), 0u);
  EXPECT_FALSE(held.idle());
  held.hold("three\n");
  clock->advance(100ms);
  ASSERT_TRUE(eventually([&] { return b.count() == 1; }));
  EXPECT_EQ(b.got[0], (std::vector<std::string>{"one\n", "two\n", "three\n"}));
  EXPECT_NE(b.threads[0], std::this_thread::get_id());
  EXPECT_TRUE(eventually([&] { return held.idle(); }));
  // A later line starts a new batch with a wait of its own.
  held.hold("four\n");
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(100ms);
  ASSERT_TRUE(eventually([&] { return b.count() == 2; }));
  EXPECT_EQ(b.got[1], (std::vector<std::string>{"four\n"}));
}

TEST(HeldLines, TheLineThatFillsTheBufferWritesItAtOnceOnItsOwnThread) {
  auto clock = qor_clock::ManualClock::shared();
  Batches b;
  HeldLines held(clock, b.write(), {.every = 100ms, .capacity = 100});
  const std::string line(29, 'x');
  for (int i = 0; i < 3; ++i) held.hold(line + "\n");
  EXPECT_EQ(b.count(), 0u);
  // 120 bytes: over the capacity, written before `hold` returns.
  held.hold("y" + line.substr(1) + "\n");
  ASSERT_EQ(b.count(), 1u);
  EXPECT_EQ(b.got[0].size(), 4u);
  EXPECT_EQ(b.got[0][3][0], 'y');
  EXPECT_EQ(b.threads[0], std::this_thread::get_id());
  EXPECT_TRUE(held.idle());
}

TEST(HeldLines, AFlushAndTheEndWriteEveryLineHeld) {
  auto clock = qor_clock::ManualClock::shared();
  Batches b;
  {
    HeldLines held(clock, b.write(), {.every = 1h, .capacity = 1 << 20});
    held.hold("a\n");
    held.flush();
    ASSERT_EQ(b.count(), 1u);
    EXPECT_EQ(b.got[0], std::vector<std::string>{"a\n"});
    held.flush();  // nothing held: no batch
    EXPECT_EQ(b.count(), 1u);
    held.hold("b\n");
    held.hold("c\n");
  }
  ASSERT_EQ(b.count(), 2u);
  EXPECT_EQ(b.got[1], (std::vector<std::string>{"b\n", "c\n"}));
}

TEST(HeldLines, ALineHeldWhileWritingWaitsForTheNextBatch) {
  auto clock = qor_clock::ManualClock::shared();
  std::vector<std::vector<std::string>> got;
  HeldLines* self = nullptr;
  HeldLines held(clock,
                 [&](std::vector<std::string>& lines) {
                   got.push_back(lines);
                   // As a part logging from inside the writer would: no deadlock.
                   if (got.size() == 1) {
                     self->hold("inner\n");
                     self->flush();
                   }
                 },
                 {.every = 1h, .capacity = 1 << 20});
  self = &held;
  held.hold("outer\n");
  held.flush();
  ASSERT_EQ(got.size(), 1u);
  held.flush();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], std::vector<std::string>{"inner\n"});
}

TEST(LogFiles, LinesAppendedTogetherEndAsAppendedOneByOne) {
  TempDir one, together;
  auto clock = qor_clock::ManualClock::shared();
  const std::uint64_t budget = 1000;  // half: 500
  auto a = LogFiles::with_room(one.path(), clock, budget);
  auto b = LogFiles::with_room(together.path(), clock, budget);
  std::vector<std::string> lines;
  for (int i = 0; i < 12; ++i) lines.push_back(std::string(90 + i, char('a' + i)) + "\n");
  // Larger than half the budget: never written, and the file moves aside.
  lines.push_back(std::string(600, 'z') + "\n");
  lines.push_back("after\n");
  for (const auto& l : lines) a.append(l);
  b.append_lines(lines);
  const auto today = held_day(clock->wall_ms());
  for (bool current : {true, false}) {
    const auto name = log_file_name(today, current);
    EXPECT_EQ(fs::exists(one.path() / name), fs::exists(together.path() / name)) << name;
    if (fs::exists(one.path() / name)) {
      EXPECT_EQ(read_file(together.path() / name), read_file(one.path() / name)) << name;
    }
  }
}

TEST(FileSink, LinesWrittenLaterAreTimedWhenLoggedScrubbedAndKeptInOrder) {
  TempDir later_dir, now_dir;
  auto clock = qor_clock::ManualClock::shared();
  const std::vector<Field> fields{text("file", "IMG_0001.JPG"), num("n", 3)};
  const Event first{Level::Info, "qor_api::request_log", "GET api/v1/update 200 0ms", {}};
  const Event second{Level::Warn, "qor_x", "it names a photo", fields};
  const Event third{Level::Info, "qor_x", "at once", {}};
  const std::vector<Field> other_fields{text("file", "Anna at the beach.jpg"), num("n", 3)};
  const Event other{Level::Warn, "qor_x", "it names a photo", other_fields};
  {
    FileSink later(LogFiles::with_room(later_dir.path(), clock, kDefaultBudget),
                   {.every = 1h, .capacity = 1 << 20});
    FileSink now(LogFiles::with_room(now_dir.path(), clock, kDefaultBudget));
    later.write_later(first);
    now.write(first);
    clock->advance(2s);
    // Lines repeated in a batch, and lines that differ only in a name, are
    // each scrubbed as they stand.
    for (const Event* e : {&second, &first, &second, &other, &second, &other}) {
      later.write_later(*e);
      now.write(*e);
    }
    // Nothing on disk yet: the lines are held.
    EXPECT_TRUE(fs::is_empty(later_dir.path()));
    clock->advance(2s);
    // A line written at once goes behind the held ones.
    later.write(third);
    now.write(third);
  }
  const auto name = log_file_name(held_day(clock->wall_ms()), true);
  const auto want = read_file(now_dir.path() / name);
  EXPECT_EQ(read_file(later_dir.path() / name), want);
  EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 8);
  // Scrubbed like any line: the file name does not reach the disk.
  EXPECT_EQ(want.find("IMG_0001"), std::string::npos) << want;
  EXPECT_EQ(want.find("Anna"), std::string::npos) << want;
}
