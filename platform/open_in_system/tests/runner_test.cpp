/*
 * Runs the plans for real, with shell scripts standing in for dbus-send, xdg-mime and xdg-open,
 * and checks what ran, in which order and what the caller is told. The fixture's facts writes the
 * scripts and points the host facts at them, and open sends the request through SystemPrograms on
 * a clock the test moves by hand. The scripts' log, environment and pid files are the evidence.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "fake_programs.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/open_in_system/system_programs.hpp"

namespace {

using namespace qor_open_in_system;
using namespace open_test;
using namespace std::chrono_literals;

class Runner : public ::testing::Test {
 protected:
  // An empty body leaves that program out of the facts, as on a host without it. A later call
  // overwrites the scripts of the same name.
  HostFacts facts(std::string_view dbus, std::string_view query, std::string_view opener) {
    HostFacts f;
    f.kind = HostKind::linux_desktop;
    f.kept_env = {{"HOME", "/home/sam"}, {"DISPLAY", ":7"}};
    if (!dbus.empty()) f.dbus_sender = fakes.make("dbus-send", dbus);
    if (!query.empty()) f.mime_query = fakes.make("xdg-mime", query);
    if (!opener.empty()) f.opener = fakes.make("xdg-open", opener);
    return f;
  }
  std::expected<Started, OpenFailure> open(const HostFacts& f, OpenAction action,
                                           const fs::path& path) {
    return SystemPrograms(f, clock).open_reporting(action, path);
  }
  // Waits in real time for a child the test started to write its pid.
  static bool appears(const fs::path& p) {
    // The shell creates the file before echo fills it, so existing is not enough. On an error
    // file_size returns the largest value, which is above zero, hence the check of ec.
    auto ready = [&] {
      std::error_code ec;
      return fs::file_size(p, ec) > 0 && !ec;
    };
    for (int i = 0; i < 2000 && !ready(); ++i) std::this_thread::sleep_for(5ms);
    return ready();
  }

  FakePrograms fakes;
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
};

TEST_F(Runner, RevealFallsBackToTheFolderWithOnlyTheKeptEnvironment) {
  const auto f = facts("exit 1", "echo nautilus.desktop", "exit 0");
  auto r = open(f, OpenAction::reveal, "/p/a b.jpg");
  ASSERT_TRUE(r);
  EXPECT_EQ(started_name(*r), "program");
  EXPECT_EQ(fakes.calls(),
            "dbus-send [--session] [--print-reply] [--reply-timeout=2000] "
            "[--dest=org.freedesktop.FileManager1] [--type=method_call] "
            "[/org/freedesktop/FileManager1] [org.freedesktop.FileManager1.ShowItems] "
            "[array:string:file:///p/a%20b.jpg] [string:]\n"
            "xdg-mime [query] [default] [inode/directory]\n"
            "xdg-open [/p]\n");
  // The script copies the environment it was started with, so a variable leaking in from the
  // test's own process would appear here.
  EXPECT_EQ(fakes.env_of("xdg-open"),
            "HOME=/home/sam\nDISPLAY=:7\nPATH=/usr/bin:/bin:/usr/local/bin\n");
  // The plain form answers with a number: 2 here, where a program started, and 0 for the refused
  // path in a later test.
  EXPECT_EQ(SystemPrograms(f, clock).open(OpenAction::file, "/p/a.jpg"), 2);
}

TEST_F(Runner, NothingStarted) {
  struct Case {
    const char* name;
    const char *dbus, *query, *opener;
    OpenAction action;
    const char* calls;
  };
  // The scripts log before running their body, so even the one that kills itself leaves its name.
  const Case cases[] = {
      {"every program exits 1", "exit 1", "echo x", "exit 1", OpenAction::reveal,
       "dbus-send xdg-mime xdg-open "},
      // Nothing handles folders: opening one would only show an error.
      {"no program for folders", "exit 1", "echo '  '", "exit 0", OpenAction::reveal,
       "dbus-send xdg-mime "},
      {"killed by a signal", "", "", "kill -9 $$", OpenAction::file, "xdg-open "},
      {"no plan", "", "", "", OpenAction::folder, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts append to the log, so the previous row's calls must go first.
    fs::remove(fakes.log());
    auto r = open(facts(c.dbus, c.query, c.opener), c.action, "/p/a.jpg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), OpenFailure::nothing_started);
    std::string names;
    std::istringstream calls(fakes.calls());
    // Keeps the first word of each line: "xdg-open [/p]" gives "xdg-open ".
    for (std::string line; std::getline(calls, line);)
      names += line.substr(0, line.find(' ')) + " ";
    EXPECT_EQ(names, c.calls);
  }
  // A check that fails, or a program that is not there, never stops the plan.
  auto f = facts("exit 1", "exit 3", "exit 0");
  // A check that exits 3 does not count as "no program", unlike one that succeeds with a blank
  // answer.
  EXPECT_TRUE(open(f, OpenAction::folder, "/p"));
  f.opener = fakes.dir.path() / "none";
  EXPECT_EQ(open(f, OpenAction::folder, "/p").error(), OpenFailure::nothing_started);
}

TEST_F(Runner, AQuoteStartsNothing) {
  // All three scripts would succeed, so only the quote can explain an empty log.
  const auto f = facts("exit 0", "echo x", "exit 0");
  EXPECT_EQ(open(f, OpenAction::reveal, "/p/a\".jpg").error(), OpenFailure::refused);
  EXPECT_EQ(SystemPrograms(f, clock).open(OpenAction::file, "/p/a\".jpg"), 0);
  EXPECT_EQ(fakes.calls(), "");
}

TEST_F(Runner, AProgramStillRunningAfterThreeSecondsHasStarted) {
  // The check hangs too: after its 3 s the step goes on.
  const auto f = facts("", "exec sleep 1000", "exec sleep 1000");
  // The call blocks until the clock moves, so it gets its own thread while this one advances the
  // time.
  auto call = std::async(std::launch::async, [&] { return open(f, OpenAction::folder, "/p"); });
  // Both waits run on the test's clock: moved on until the call answers.
  auto advanced = 0ms;
  while (call.wait_for(1ms) == std::future_status::timeout) {
    ASSERT_LT(advanced, 60s);
    clock->advance(100ms);
    advanced += 100ms;
  }
  // The check and the opener each use up 3 s, one after the other.
  EXPECT_GE(advanced, 6s);
  auto r = call.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(started_name(*r), "program");
  // exec lets sleep take over the script's pid, so the noted pid is the process to end.
  for (const char* name : {"xdg-mime", "xdg-open"})
    if (appears(fakes.pid_file(name)))
      ::kill(std::stoi(qor_testkit::read_file(fakes.pid_file(name))), SIGKILL);
}

}  // namespace
