// The `quorrel` program as its users and scripts meet it: exit codes and
// lines, second starts, and a real run under a virtual display.

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/testing/paths.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/testkit/threads.hpp"

namespace {

namespace fs = std::filesystem;
using qor_testkit::run_command;

class Program : public ::testing::Test {
 protected:
  qor_testkit::TempDir tmp;
  fs::path run = tmp.path() / "run";
  fs::path sock = run / "quorrel" / "qor.sock";
  fs::path got = tmp.path() / "got";

  void SetUp() override {
    fs::create_directories(run);
    ::chmod(run.c_str(), 0700);
    fs::create_directories(tmp.path() / "home");
  }
  qor_testkit::CommandResult start_beside_a_copy(std::string_view args);
  // Without a display unless `display`: the script's own then holds.
  std::string env(bool display = false) const {
    return fmt::format(
        "env {2}XDG_RUNTIME_DIR='{0}' HOME='{1}/home' XDG_DATA_HOME='{1}/data' "
        "XDG_CONFIG_HOME='{1}/config' ",
        run.string(), tmp.path().string(), display ? "" : "-u DISPLAY ");
  }
  // Shell lines that give the script a display of its own. Xvfb picks a
  // free number and writes it out, so two tests started together never
  // share one (as `xvfb-run -a` lets them); it ends with the script.
  std::string own_display(std::string_view screen, std::string_view name) const {
    return fmt::format(
        "exec 3>'{file}'\n"
        "Xvfb -displayfd 3 -screen 0 {screen} -nolisten tcp >/dev/null 2>&1 &\n"
        "x=$!\n"
        "exec 3>&-\n"
        "trap 'kill $x 2>/dev/null' EXIT\n"
        "for i in $(seq 1200); do [ -s '{file}' ] && break; sleep 0.1; done\n"
        "[ -s '{file}' ] || {{ echo 'Xvfb gave no display number' >&2; exit 90; }}\n"
        "export DISPLAY=:$(head -n1 '{file}')\n",
        fmt::arg("file", (tmp.path() / fmt::format("{}.display", name)).string()),
        fmt::arg("screen", screen));
  }
  // For a failure's message: the program's output, its own log, and the
  // processes of the kind it starts (this test's among them).
  std::string what_ran(const fs::path& output) const {
    std::string out = "output:\n" + qor_testkit::read_file(output);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tmp.path() / "data" / "quorrel" / "logs", ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file())
        out += "log " + it->path().string() + ":\n" + qor_testkit::read_file(it->path());
    }
    out += "processes:\n" + run_command(
                                "ps -eo pid,ppid,stat,wchan:20,etime,args | "
                                "grep -E 'quorrel|Xvfb|dbus-run|WebKit|first-' | grep -v grep")
                                .out;
    return out;
  }
  qor_testkit::CommandResult quorrel(std::string_view args) {
    return run_command(env() + "'" + qor_testing::path("QOR_QUORREL_BIN") + "' " +
                       std::string(args));
  }
};

TEST_F(Program, BadOptionsAndNoCopy) {
  auto two = quorrel("--autostart --show");
  EXPECT_EQ(two.status, 2);
  EXPECT_EQ(two.err,
            "Quorrel: at most one option: --autostart, --show, --quit or --remove-autostart\n");
  auto bogus = quorrel("--bogus");
  EXPECT_EQ(bogus.status, 2);
  EXPECT_EQ(bogus.err, "Quorrel: unknown option --bogus\n");
  for (auto opt : {"--quit", "--show"}) {
    auto r = quorrel(opt);
    EXPECT_EQ(r.status, 1) << opt;
    EXPECT_EQ(r.out + r.err, "") << opt;
  }
  auto http = quorrel("--relay http://relay.example.net");
  EXPECT_EQ(http.status, 2);
  EXPECT_EQ(http.err, "Quorrel: --relay: not a relay address: the scheme is not https\n");
  auto with_show = quorrel("--relay https://relay.example.net --show");
  EXPECT_EQ(with_show.status, 2);
  EXPECT_EQ(with_show.err, "Quorrel: --relay goes with no other option\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "data" / "quorrel" / "relay.json"));
}

TEST_F(Program, HostileRunFolderEndsWithFive) {
  fs::create_directory(run / "quorrel");
  ::chmod((run / "quorrel").c_str(), 0770);
  auto r = quorrel("");
  EXPECT_EQ(r.status, 5);
  EXPECT_NE(r.err.find("Quorrel: single-instance check failed: "), std::string::npos) << r.err;
}

TEST_F(Program, RemoveAutostart) {
  const auto folder = tmp.path() / "config" / "autostart";
  const auto entry = folder / "org.quorrel.Quorrel.desktop";
  EXPECT_EQ(quorrel("--remove-autostart").status, 0);  // nothing to remove
  fs::create_directories(folder);
  std::ofstream(entry) << "[Desktop Entry]\n";
  EXPECT_EQ(quorrel("--remove-autostart").status, 0);
  EXPECT_FALSE(fs::exists(entry));
  fs::create_directories(entry / "x");
  auto r = quorrel("--remove-autostart");
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(
      r.err,
      "Quorrel: could not remove the start-at-sign-in entry: the autostart entry could not be read "
      "or written (error 21)\n");
}

// A copy that holds the lock and listens through socat; a start with
// `args` beside it. Its exit code printed, and what the copy was sent in
// `got`.
qor_testkit::CommandResult Program::start_beside_a_copy(std::string_view args) {
  fs::create_directory(run / "quorrel");
  ::chmod((run / "quorrel").c_str(), 0700);
  const auto lock = run / "quorrel" / "qor.lock";
  return run_command(fmt::format(
      "flock '{lock}' sh -c \"socat -u UNIX-LISTEN:'{sock}' CREATE:'{got}' & sleep 0.3; "
      "{env}'{bin}' {args}; echo $?; "
      "wait\"",
      fmt::arg("lock", lock.string()), fmt::arg("sock", sock.string()),
      fmt::arg("got", got.string()), fmt::arg("env", env()),
      fmt::arg("bin", qor_testing::path("QOR_QUORREL_BIN")), fmt::arg("args", args)));
}

// A plain start hands over with "s" and ends with 0.
TEST_F(Program, ShellHeldLockGetsAShow) {
  if (!qor_testkit::have_tool("/usr/bin/socat") || !qor_testkit::have_tool("/usr/bin/flock"))
    GTEST_SKIP();
  auto r = start_beside_a_copy("");
  EXPECT_EQ(r.out, "0\n") << r.err;
  std::ifstream in(got);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, "s");
}

// A start given a relay keeps it before it meets the running copy, which
// takes it at its next start; the start then hands over as a plain one.
TEST_F(Program, ARelayGivenToASecondStartIsKeptForTheNext) {
  if (!qor_testkit::have_tool("/usr/bin/socat") || !qor_testkit::have_tool("/usr/bin/flock"))
    GTEST_SKIP();
  auto r =
      start_beside_a_copy("--relay https://198.51.100.3:8443/ --relay-anchors /etc/qor/relay.pem");
  EXPECT_EQ(r.out, "0\n") << r.err;
  EXPECT_EQ(qor_testkit::read_file(got), "s");
  const auto kept = tmp.path() / "data" / "quorrel" / "relay.json";
  EXPECT_EQ(qor_testkit::read_file(kept),
            "{\n  \"v\": 1,\n  \"url\": \"https://198.51.100.3:8443/\",\n"
            "  \"anchors\": \"/etc/qor/relay.pem\"\n}\n");
}

TEST_F(Program, RunsUnderXvfbAndQuits) {
  if (!qor_testkit::have_tool("/usr/bin/Xvfb") ||
      !qor_testkit::have_tool("/usr/bin/dbus-run-session") ||
      !qor_testkit::have_tool("/usr/bin/socat")) {
    GTEST_SKIP();
  }
  // As scripts/run starts it; the first copy ends by the second's --quit,
  // a second by socat's raw "q". The waits are long: a sanitized build of the
  // whole program starts slowly on a machine busy with other tests.
  for (int round = 0; round < 2; ++round) {
    const auto log = tmp.path() / fmt::format("first-{}.txt", round);
    // The exit code goes to a file of its own: the program's output file is
    // still open in the daemons its session started, which write on at
    // their own place in it, over a line added at its end.
    const auto exit_file = tmp.path() / fmt::format("first-{}.exit", round);
    const auto script = tmp.path() / fmt::format("first-{}.sh", round);
    std::ofstream(script) << own_display("1280x1024x24", fmt::format("first-{}", round))
                          << fmt::format(
                                 "dbus-run-session -- {env}'{bin}' >'{log}' 2>&1\n"
                                 "echo exit=$? >'{exit}.new' && mv '{exit}.new' '{exit}'\n",
                                 fmt::arg("env", env(true)),
                                 fmt::arg("bin", qor_testing::path("QOR_QUORREL_BIN")),
                                 fmt::arg("log", log.string()),
                                 fmt::arg("exit", exit_file.string()));
    run_command(fmt::format("sh '{}' >/dev/null 2>>'{}' &", script.string(), log.string()));
    ASSERT_TRUE(
        qor_testkit::eventually([&] { return fs::exists(sock); }, std::chrono::seconds(300)));
    // A start at sign-in while it runs hands nothing over and ends at once.
    EXPECT_EQ(quorrel("--autostart").status, 0);
    if (round == 0) {
      EXPECT_EQ(quorrel("--quit").status, 0);
    } else {
      EXPECT_EQ(
          run_command(fmt::format("printf q | socat - UNIX-CONNECT:'{}'", sock.string())).status,
          0);
    }
    auto ended = [&] { return fs::exists(exit_file); };
    ASSERT_TRUE(qor_testkit::eventually(ended, std::chrono::seconds(180)))
        << "round " << round << ": the program did not end\n"
        << what_ran(log);
    const std::string text = qor_testkit::read_file(log);
    EXPECT_EQ(qor_testkit::read_file(exit_file), "exit=0\n") << text;
    EXPECT_FALSE(fs::exists(sock)) << text;
  }
  // The start's trace in its order, each line with its time since the
  // start: where a slow start spends its time is read from these.
  std::string app_log;
  for (const auto& e : fs::recursive_directory_iterator(tmp.path() / "data" / "quorrel" / "logs"))
    if (e.is_regular_file()) app_log += qor_testkit::read_file(e.path());
  std::size_t at = 0;
  for (const std::string_view line : {"the single-copy check was done", "the engine started",
                                      "the engine host is ready; the app is being built",
                                      "the app was built; the loop starts", "the setup began"}) {
    const auto found = app_log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "no \"" << line << "\" after the earlier lines\n"
                                        << app_log;
    const auto end = app_log.find('\n', found);
    EXPECT_NE(app_log.substr(found, end - found).find(" since_start_ms="), std::string::npos)
        << line;
    at = found;
  }
}

TEST_F(Program, TrashedCopyAtSignInRemovesItsOwnEntryOnly) {
  const auto folder = tmp.path() / "config" / "autostart";
  const auto entry = folder / "org.quorrel.Quorrel.desktop";
  const auto trashed = tmp.path() / "data" / "Trash" / "files" / "quorrel";
  fs::create_directories(trashed.parent_path());
  fs::copy_file(qor_testing::path("QOR_QUORREL_BIN"), trashed);
  fs::create_directories(folder);
  const auto run_trashed = [&] {
    return run_command(env() + "'" + trashed.string() + "' --autostart");
  };
  // Another copy's entry stays, and nothing starts.
  std::ofstream(entry) << "[Desktop Entry]\nExec=\"/usr/bin/quorrel\" --autostart\n";
  auto r = run_trashed();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(sock));
  std::ofstream(entry) << "[Desktop Entry]\nExec=\"" << trashed.string() << "\" --autostart\n";
  EXPECT_EQ(run_trashed().status, 0);
  EXPECT_FALSE(fs::exists(entry));
}

}  // namespace

namespace {

// The window as a person first sees it: on a 1024 × 768 screen with a
// window manager it opens at 0.9 × 0.85 of the screen, and the page draws.
TEST_F(Program, WindowOpensAtItsFirstSizeAndThePageDraws) {
  for (auto tool :
       {"/usr/bin/Xvfb", "/usr/bin/dbus-run-session", "/usr/bin/openbox", "/usr/bin/xwininfo"}) {
    if (!qor_testkit::have_tool(tool)) GTEST_SKIP() << "no " << tool << " on this machine";
  }
  const auto script = tmp.path() / "show.sh";
  const auto geometry = tmp.path() / "geometry.txt";
  const auto shot = std::getenv("QOR_WINDOW_SHOT");  // where to keep a screenshot, when asked
  std::ofstream(script) << fmt::format(
      "openbox --sm-disable >/dev/null 2>&1 &\n"
      // The window manager sizes the window only if it runs before it maps.
      "for i in $(seq 1500); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | "
      "grep -q 'window id' && break; sleep 0.2; done\n"
      "{env}'{bin}' >'{dir}/out.txt' 2>&1 &\n"
      "app=$!\n"
      // GTK names its hidden leader window after the program too, so every
      // window of that name is looked at, not the first found; the window
      // manager gives the size some time after the window shows.
      "for i in $(seq 1500); do for w in $(xwininfo -root -tree 2>/dev/null | "
      "sed -n 's/^ *\\(0x[0-9a-f]*\\) \"Quorrel\".*/\\1/p'); do "
      "xwininfo -id $w >'{geo}' 2>/dev/null && grep -q 'IsViewable' '{geo}' && "
      "grep -q 'Width: 921$' '{geo}' && grep -q 'Height: 652$' '{geo}' && break 2; done; "
      "sleep 0.2; done\n"
      "{shot}"
      "{env}'{bin}' --quit\n"
      "wait $app; echo \"exit=$?\" >'{dir}/exit.txt'\n",
      fmt::arg("env", env(true)), fmt::arg("bin", qor_testing::path("QOR_QUORREL_BIN")),
      fmt::arg("dir", tmp.path().string()), fmt::arg("geo", geometry.string()),
      fmt::arg("shot",
               shot != nullptr
                   ? fmt::format("ffmpeg -loglevel error -y -f x11grab -video_size 1024x768 -i "
                                 "\"$DISPLAY\" -frames:v 1 '{}'\n",
                                 shot)
                   : std::string()));
  const auto outer = tmp.path() / "outer.sh";
  std::ofstream(outer) << own_display("1024x768x24", "show")
                       << fmt::format("dbus-run-session -- sh '{}'\n", script.string());
  auto r = run_command(fmt::format("sh '{}'", outer.string()));
  std::ifstream g(geometry);
  const std::string geo((std::istreambuf_iterator<char>(g)), {});
  std::ifstream o(tmp.path() / "out.txt");
  const std::string out((std::istreambuf_iterator<char>(o)), {});
  EXPECT_NE(geo.find("Width: 921\n"), std::string::npos) << geo << out;
  EXPECT_NE(geo.find("Height: 652\n"), std::string::npos) << geo;
  EXPECT_EQ(qor_testkit::read_file(tmp.path() / "exit.txt"), "exit=0\n") << out << r.err;
}

}  // namespace

namespace {

// A display that goes away ends the loop as a sign-out does: the engine is
// stopped and the program ends with 0, not through the toolkit's own exit.
TEST_F(Program, ALostDisplayStopsTheEngineAndEndsCleanly) {
  for (auto tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-run-session"}) {
    if (!qor_testkit::have_tool(tool)) GTEST_SKIP() << "no " << tool << " on this machine";
  }
  const auto script = tmp.path() / "lose.sh";
  std::ofstream(script) << own_display("1024x768x24", "lose")
                        << fmt::format(
                               "{env}dbus-run-session -- '{bin}' >'{dir}/out.txt' 2>&1 &\n"
                               "app=$!\n"
                               // The display goes once the toolkit holds it and the window is made:
                               // on a busy machine that can be long after the socket listens.
                               "for i in $(seq 3000); do grep -qs 'the page started to load' "
                               "'{dir}'/data/quorrel/logs/*.log "
                               "&& break; sleep 0.1; done\n"
                               "sleep 2\n"
                               "kill $x\n"
                               "wait $app; echo \"exit=$?\"\n",
                               fmt::arg("env", env(true)),
                               fmt::arg("bin", qor_testing::path("QOR_QUORREL_BIN")),
                               fmt::arg("dir", tmp.path().string()),
                               fmt::arg("sock", sock.string()));
  auto r = run_command(fmt::format("timeout 600 sh '{}'", script.string()));
  std::ifstream o(tmp.path() / "out.txt");
  const std::string out((std::istreambuf_iterator<char>(o)), {});
  EXPECT_EQ(r.out, "exit=0\n") << out << r.err;
  std::string log;
  for (const auto& e : fs::recursive_directory_iterator(tmp.path() / "data" / "quorrel" / "logs")) {
    std::ifstream in(e.path());
    log += std::string((std::istreambuf_iterator<char>(in)), {});
  }
  EXPECT_NE(log.find("the event loop ended with the engine running"), std::string::npos) << log;
}

}  // namespace
