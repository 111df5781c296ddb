// The real dbus-send on a session bus of the test's own, watched by
// dbus-monitor: nothing owns the file manager's name there, so the reveal
// goes on to open the folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fake_bus.hpp"
#include "fake_programs.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/open_in_system/system_programs.hpp"
#include "qor/testkit/command.hpp"

namespace {

using namespace qor_open_in_system;
using namespace open_test;
using namespace std::chrono_literals;

// Owns one dbus-monitor child for as long as the object lives. The child writes to a file instead
// of a pipe, so it cannot block on a full pipe, and each question reads the whole file again.
class Monitor {
 public:
  Monitor(const std::string& address, const fs::path& out) : out_(out) {
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // argv needs writable characters, so the address is copied into a string that outlives the
    // spawn call.
    std::string a = address;
    char* argv[] = {const_cast<char*>("dbus-monitor"), const_cast<char*>("--address"), a.data(),
                    nullptr};
    // A failed spawn leaves the pid unspecified. The -1 makes the destructor return early;
    // kill(-1) would signal every process it may reach.
    if (::posix_spawn(&pid_, "/usr/bin/dbus-monitor", &fa, nullptr, argv, environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&fa);
  }
  ~Monitor() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Waits (in real time: the monitor is another process) for `text`.
  bool shows(std::string_view text) const {
    // 2000 polls 5 ms apart give the monitor at least ten seconds.
    for (int i = 0; i < 2000; ++i) {
      if (fs::exists(out_) && qor_testkit::read_file(out_).find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::string text() const { return qor_testkit::read_file(out_); }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

TEST(OpenOnTheBus, RevealCallsTheFileManagerThenOpensTheFolder) {
  if (!qor_testkit::have_tool("/usr/bin/dbus-send") ||
      !qor_testkit::have_tool("/usr/bin/dbus-monitor"))
    GTEST_SKIP() << "no dbus-send or dbus-monitor";
  // Locals die in reverse order, so the monitor is stopped before its output folder and the bus go
  // away.
  qor_sleep_inhibit::test::PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  FakePrograms fakes;
  Monitor monitor(bus.address(), fakes.dir.path() / "monitor");
  // A monitor says goodbye to its own name once it watches.
  ASSERT_TRUE(monitor.shows("member=NameLost")) << monitor.text();

  HostFacts f;
  f.kind = HostKind::linux_desktop;
  // dbus-send's --session finds the private bus through this variable.
  f.kept_env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  f.dbus_sender = "/usr/bin/dbus-send";
  f.opener = fakes.make("xdg-open", "exit 0");
  const std::string path = "/p/a b/\xC3\xA9.jpg";
  auto r =
      SystemPrograms(f, qor_clock::ManualClock::shared()).open_reporting(OpenAction::reveal, path);
  ASSERT_TRUE(r);
  EXPECT_EQ(fakes.calls(), "xdg-open [/p/a b]\n");
  // The error answers the call, so once it shows, the text read next holds the call too.
  ASSERT_TRUE(monitor.shows("ServiceUnknown")) << monitor.text();
  const std::string seen = monitor.text();
  const auto call = seen.find("member=ShowItems");
  ASSERT_NE(call, std::string::npos) << seen;
  // The search starts at the call, so an earlier message cannot satisfy it.
  EXPECT_NE(seen.find("string \"" + file_uri(path) + "\"", call), std::string::npos) << seen;
  EXPECT_EQ(file_uri(path), "file:///p/a%20b/%C3%A9.jpg");
}

}  // namespace
