/*
 * Checks how a flush reacts to failing system calls, first with scripted fakes and then on a real
 * descriptor. A table row fills two queues of outcomes, the fakes consume them while
 * sync_file_with runs, and the log of letters shows which calls were made and in what order.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/files/fsutil/flush.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace flush = qor_files::fsutil::flush;

namespace {

// Scripted outcomes of the injected calls: each entry is an errno to fail
// with, or 0 for success. The log records which call ran, in order.
struct Script {
  // Outcomes for the full flush and, below, for the plain one, each taken from the front.
  std::deque<int> full;
  std::deque<int> plain;
  std::string log;
};
// The fakes receive nothing but a descriptor, so they find their script here. It must be set
// before sync_file_with runs, and it points at a local of the loop body, so it is cleared straight
// after.
thread_local Script* g_script = nullptr;

// Logs before looking at the queue, so a call beyond the script still shows up in the order check.
// An empty queue means success; a failure follows the system call convention of -1 with errno set.
int scripted(std::deque<int>& q, char tag) {
  g_script->log += tag;
  if (q.empty()) return 0;
  int err = q.front();
  q.pop_front();
  if (err == 0) return 0;
  errno = err;
  return -1;
}
int fake_full(int) { return scripted(g_script->full, 'F'); }
int fake_plain(int) { return scripted(g_script->plain, 'p'); }

struct Case {
  const char* name;
  std::deque<int> full;
  std::deque<int> plain;
  std::string calls;  // expected order of calls
  int error;          // expected errno, 0 for success
};

}  // namespace

TEST(Flush, RetriesInterruptionsAndFallsBackOnlyWhenTheFullFlushIsNotOffered) {
  // In the EINVAL row the full flush is interrupted, then refused, and the plain one is
  // interrupted, then succeeds: "FFpp".
  const std::vector<Case> cases = {
      {"first try succeeds", {0}, {}, "F", 0},
      {"interruptions are retried", {EINTR, EINTR, EINTR, 0}, {}, "FFFF", 0},
      {"refused full flush falls back", {ENOTSUP}, {0}, "Fp", 0},
      {"EINVAL counts as refusal", {EINTR, EINVAL}, {EINTR, 0}, "FFpp", 0},
      {"fallback error is returned", {EOPNOTSUPP}, {EIO}, "Fp", EIO},
      // A second flush after a write-back error may wrongly succeed.
      {"device error is not masked", {EIO}, {0}, "F", EIO},
      {"disk full is not masked", {EINTR, ENOSPC}, {0}, "FF", ENOSPC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s{c.full, c.plain, {}};
    g_script = &s;
    // The number 3 is only a placeholder, since both fakes ignore their descriptor.
    auto r = flush::sync_file_with(3, flush::FlushCalls{&fake_full, &fake_plain});
    g_script = nullptr;
    EXPECT_EQ(s.log, c.calls);
    if (c.error == 0) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().errno_value(), c.error);
    }
  }
}

TEST(Flush, AgainWhileInterruptedReturnsTheFirstOtherOutcome) {
  int calls = 0;
  auto r = flush::again_while_interrupted([&]() -> long {
    ++calls;
    // Calls one and two report EINTR and are repeated; the third reports EAGAIN, which must end
    // the loop with errno intact.
    if (calls < 3) {
      errno = EINTR;
      return -1;
    }
    errno = EAGAIN;
    return -1;
  });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(calls, 3);
  // errno still holds EAGAIN here, and a result other than -1 comes back unchanged.
  EXPECT_EQ(flush::again_while_interrupted([] { return 42; }), 42);
}

TEST(Flush, RealFileAndBadDescriptor) {
  const qor_testkit::TempDir dir("qor-flush");
  auto path = (dir.path() / "f").string();
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  EXPECT_TRUE(flush::sync_file(fd).has_value());
  EXPECT_TRUE(flush::sync_file_data(fd).has_value());
  ::close(fd);

  auto r = flush::sync_file(-1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "bad_descriptor");
  EXPECT_EQ(r.error().message(), "the file could not be flushed to disk: bad file descriptor");
}
