/*
 * Checks that FolderLock lets one holder at a time into a photo folder. Acquiring locks the file
 * at paths.lock and writes the holder's facts into it as JSON; the lock ends with the FolderLock
 * object. The tests look at it from three sides: a second acquire in the same process, one in a
 * forked child, and the flock command line tool.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture.hpp"
#include "qor/library/qordir/lock.hpp"

// POSIX leaves it to the program to declare this; posix_spawnp below needs it.
extern char** environ;

using namespace qor_library::qordir;
using namespace qordir_test;
using qor_files::error::IndexError;
using qor_testkit::read_file;
using qor_testkit::write_file;

namespace {

class LockTest : public QordirTest {
 protected:
  Result<FolderLock> take(std::uint64_t started_ms = 111) {
    return FolderLock::acquire(paths, sfs, device(9), "kitchen-pc", started_ms);
  }
  // Tries the lock from another process without waiting: 0 when it is free, 1 when someone holds
  // it.
  int flock_n() { return run("flock -n '" + paths.lock.string() + "' true"); }
};

// An I/O error does not count as locked, so a test cannot pass because the file failed to open.
bool is_locked(const Result<FolderLock>& r) {
  return !r && r.error().get_if<IndexError::Locked>() != nullptr;
}

}  // namespace

TEST_F(LockTest, HolderContentIsCompactWithVersionFirst) {
  auto lock = take(1'780'272'000'123);
  ASSERT_TRUE(lock.has_value()) << lock.error().debug();
  const std::string expected = R"({"v":1,"device":")" + device(9).text() +
                               R"(","host":"kitchen-pc","pid":)" + std::to_string(::getpid()) +
                               R"(,"started_ms":1780272000123})";
  EXPECT_EQ(read_file(paths.lock), expected);
  EXPECT_TRUE(sfs.own_changes()->is_own(paths.lock));
}

TEST_F(LockTest, ASecondOpeningIsRefusedInThisProcessAndAnother) {
  auto first = take(111);
  ASSERT_TRUE(first.has_value());
  const std::string held = read_file(paths.lock);

  // The lock must belong to the opening and not to the process, or this call would succeed.
  auto second = take(222);
  ASSERT_TRUE(is_locked(second));
  EXPECT_EQ(second.error().message(),
            "the photo folder is open in the app on another computer or account");
  EXPECT_EQ(second.error().code(), "folder_locked");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status and leaves with _exit, so it does not run the
  // parent's cleanup, such as destructors or the rest of the test run.
  if (child == 0) {
    auto r = FolderLock::acquire(paths, sfs, device(8), "other", 333);
    ::_exit(is_locked(r) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(flock_n(), 1);
  // Refused attempts must not touch the file: the lock has to be won before the old content is
  // replaced.
  EXPECT_EQ(read_file(paths.lock), held);
}

TEST_F(LockTest, TheNextHolderWinsAndWritesItsOwnFacts) {
  // Longer than the new content, so a tail left behind would make the parse below fail.
  write_file(paths.lock,
             "stale content of a crashed run, much longer than what follows ..........");
  {
    auto lock = take(111);
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(flock_n(), 1);
  }
  EXPECT_EQ(flock_n(), 0);
  auto next = take(555);
  ASSERT_TRUE(next.has_value());
  const auto content = nlohmann::json::parse(read_file(paths.lock));
  EXPECT_EQ(content["pid"], ::getpid());
  EXPECT_EQ(content["started_ms"], 555);
  EXPECT_FALSE(read_file(paths.lock).ends_with("\n"));
}

TEST_F(LockTest, ASpawnedToolDoesNotKeepTheLock) {
  pid_t sleeper = -1;
  {
    // The tool starts while the lock is held and outlives this block. A flock lasts as long as any
    // copy of its descriptor is open, so an inherited copy would keep the folder locked.
    auto lock = take();
    ASSERT_TRUE(lock.has_value());
    const char* argv[] = {"sleep", "30", nullptr};
    ASSERT_EQ(
        ::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  EXPECT_EQ(flock_n(), 0);
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

TEST_F(LockTest, RefusesWhatIsNotAPlainFile) {
  const fs::path target = dir.path() / "precious.txt";
  write_file(target, "keep me");
  // Following the link would write the holder's facts over a foreign file.
  fs::create_symlink(target, paths.lock);
  auto r = take();
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().get_if<IndexError::Io>(), nullptr);
  EXPECT_EQ(r.error().get_if<IndexError::Io>()->op, "open");
  EXPECT_EQ(read_file(target), "keep me");

  fs::remove(paths.lock);
  fs::create_directory(paths.lock);
  r = take();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get_if<IndexError::Io>()->op, "open");

  fs::remove(paths.lock);
  ASSERT_EQ(::mkfifo(paths.lock.c_str(), 0600), 0);
  r = take();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get_if<IndexError::Io>()->op, "open");
}

TEST_F(LockTest, AMissingHiddenFolderIsAnOpenError) {
  // Acquire does not create the hidden folder; the error still tells that something was not found.
  fs::remove_all(paths.root);
  auto r = take();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get_if<IndexError::Io>()->op, "open");
  EXPECT_TRUE(r.error().is_not_found());
}

TEST_F(LockTest, AHostThatIsNotUtf8IsAJsonError) {
  // The byte 0xff never occurs in UTF-8, so the holder's facts cannot be written as JSON. The
  // failed attempt must not leave the lock held.
  auto r = FolderLock::acquire(paths, sfs, device(9), "bad\xff", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "bad_file");
  EXPECT_EQ(flock_n(), 0);
}
