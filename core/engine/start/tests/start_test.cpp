/*
 * Starts the engine against real loopback ports, real folders and, in some tests, a scripted
 * engine state, and checks what each start returns, logs and leaves on disk. Tests that stay in
 * this process mostly go through the fixture, which supplies the parts of a start and keeps the
 * state that was made. Whatever belongs to the whole process, such as the log sink or the umask,
 * is tested in a child process that reports through its exit code: 0 for success, another number
 * for the check that failed. The last tests cover how the computer's name is chosen.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "qor/api/events/bus.hpp"
#include "qor/applog/crash.hpp"
#include "qor/async/runtime.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/engine/scripted/stand_in.hpp"
#include "qor/engine/start/engine.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_engine {
namespace {

namespace asio = boost::asio;
using qor_api::interface::LocalInterface;

struct StartFixture : ::testing::Test {
  qor_async::Runtime runtime{{.workers = 1}};
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  // Null until a start calls `make_state`, so a test looks at it only after the start has
  // succeeded.
  std::shared_ptr<StandInState> made;
  int makes = 0;

  // The state maker writes to `made` and `makes` through `this`, so the parts must not be used
  // after the fixture is gone. The name sources are fixed, and the machine-info path is one that
  // does not exist, so the real name of the machine running the tests cannot change a result.
  StartParts parts() {
    StartParts p;
    p.make_state = [this](EngineStateConfig config) -> std::shared_ptr<EngineCalls> {
      ++makes;
      made = std::make_shared<StandInState>(std::move(config));
      return made;
    };
    p.names.host_name = [] { return std::optional<std::string>("build-box"); };
    p.names.machine_info = "/nonexistent/machine-info";
    return p;
  }
};

// A port that another listener holds, so that binding it fails for real.
struct BusyPort {
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context ctx;
  // Port 0 lets the system pick a free port; the acceptor then listens on it for as long as this
  // object lives.
  asio::ip::tcp::acceptor holder{ctx, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::uint16_t port() const { return holder.local_endpoint().port(); }
};

TEST_F(StartFixture, ABindFailureEndsTheStartWithItsLineAndNoEngineState) {
  auto& logs = qor_testkit::LogCapture::get();
  logs.clear();
  BusyPort busy;
  auto p = parts();
  // The port number is copied into the callback, while `busy` stays alive in the test so that the
  // port is still taken when the start tries it.
  p.open_interface = [port = busy.port()](const asio::any_io_executor& ex) {
    return LocalInterface::open_on(ex, port);
  };
  auto started = Engine::start(clock, StartOptions{}, runtime.executor(), std::move(p));
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().message().starts_with("engine start: no port on 127.0.0.1"))
      << started.error().message();
  EXPECT_EQ(started.error().code(), "local_interface_not_opened");
  // No state was made, so the interface is opened before the engine state: a start that fails here
  // has no state to take down.
  EXPECT_EQ(makes, 0);
  const auto lines =
      logs.with_message("the engine did not start: its local interface could not be opened");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, qor_applog::Level::Error);
  // The log field holds the error text without its "engine start: " prefix; with the prefix put
  // back, both must be the same text.
  EXPECT_EQ("engine start: " + lines[0].fields.at("error"), started.error().message());
}

// A start with `app` as its app-data folder that fails to bind, after its
// log and run marker were made.
auto start_on_a_busy_port(const std::filesystem::path& app, qor_async::Runtime& runtime) {
  BusyPort busy;
  StartOptions options;
  options.app_data = app;
  StartParts p;
  p.open_interface = [port = busy.port()](const asio::any_io_executor& ex) {
    return LocalInterface::open_on(ex, port);
  };
  return Engine::start(qor_clock::ManualClock::shared(), options, runtime.executor(), std::move(p));
}

// In a process of its own, so that the real log file is the sink.
[[noreturn]] void failed_start_with_an_app_data_folder(const std::filesystem::path& app) {
  qor_async::Runtime runtime({.workers = 1});
  // A start that succeeds here means the busy port was not refused, and the checks below would
  // prove nothing.
  if (start_on_a_busy_port(app, runtime)) ::_exit(10);
  std::string log;
  for (const auto& f : std::filesystem::directory_iterator(app / "logs")) {
    if (f.path().filename().string().starts_with("qor-")) log += qor_testkit::read_file(f.path());
  }
  if (log.find("ERROR qor_engine: the engine did not start: its local interface could not be "
               "opened error=") == std::string::npos) {
    // The log text goes to stderr, which gtest shows when the exit code is not the expected one.
    std::fputs(log.c_str(), stderr);
    ::_exit(11);
  }
  // The start failed after the marker was made: the next start will say
  // that this run did not end by a quit.
  if (!std::filesystem::exists(app / "logs" / qor_applog::crash::kMarkerName)) ::_exit(12);
  ::_exit(0);
}

TEST(StartDeathTest, AFailedStartHasItsErrorLineInTheLogFile) {
  // The "threadsafe" style runs the test binary afresh for the child instead of only forking, so
  // the child inherits no log sink and no worker threads from tests that ran before. The child
  // runs the test body again up to EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qor_testkit::TempDir app("qor-engine-start");
  EXPECT_EXIT(failed_start_with_an_app_data_folder(app.path()), ::testing::ExitedWithCode(0), "");
}

// A first start in a process whose umask lets everybody in.
[[noreturn]] void first_start_under_an_open_umask(const std::filesystem::path& app) {
  ::umask(0);
  qor_async::Runtime runtime({.workers = 1});
  (void)start_on_a_busy_port(app, runtime);
  // `lstat` reports a link itself, not its target. A path that cannot be read gives 01000, which
  // equals neither 0700 nor 0600, so a missing file or folder fails the comparison as well.
  auto mode = [](const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000;
  };
  // With a umask of 0 nothing is masked off, so these modes can come only from what the start
  // itself asks for or sets.
  if (mode(app) != 0700 || mode(app / "logs") != 0700) ::_exit(10);
  int files = 0;
  for (const auto& f : std::filesystem::directory_iterator(app / "logs")) {
    ++files;
    if (mode(f.path()) != 0600) {
      std::fprintf(stderr, "%s: %o\n", f.path().c_str(), mode(f.path()));
      ::_exit(11);
    }
  }
  // The day's log and the run marker.
  ::_exit(files == 2 ? 0 : 12);
}

TEST(StartDeathTest, AFirstStartUnderAnOpenUmaskLeavesPrivateFoldersAndFiles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qor_testkit::TempDir dir("qor-engine-start");
  // Neither "share" nor the folder below it exists yet, so the start has to make the whole path.
  EXPECT_EXIT(first_start_under_an_open_umask(dir.path() / "share" / "quorrel"),
              ::testing::ExitedWithCode(0), "");
}

// An app-data folder that was there before the start, as `plant` left it;
// `ours`: the start must take it (and close it), else write nothing in it.
struct MadeBefore {
  // Both the folder's name below the test's directory and the label of the case.
  std::string name;
  // Prepares the folder and returns false when that failed, which ends the child before any start.
  std::function<bool(const std::filesystem::path&)> plant;
  bool ours;
};

// Starts on each case's folder in this process of its own, the refused
// ones first (the log starts once per process); exits 0 when each ends as
// it must, else with 10 times the case's place plus what went wrong.
[[noreturn]] void start_on_folders_made_before(const std::filesystem::path& dir,
                                               const std::vector<MadeBefore>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    const auto app = dir / k.name;
    // With three cases, the third one (i = 2) has code 30: exit 31 means its folder could not be
    // prepared, 32 that its mode is not 0700, 33 that it has no "logs" folder.
    const int code = 10 * static_cast<int>(i + 1);
    if (!k.plant(app)) ::_exit(code + 1);
    qor_async::Runtime runtime({.workers = 1});
    (void)start_on_a_busy_port(app, runtime);
    struct stat st {};
    // A folder that is taken must be closed even though the start fails later at the port. For a
    // refused one, `lstat` follows a link at `app`, since that is not the last part of the path,
    // and so also finds a "logs" made in the link's target.
    if (k.ours) {
      if (::lstat(app.c_str(), &st) != 0 || (st.st_mode & 07777) != 0700) ::_exit(code + 2);
      if (!std::filesystem::is_directory(app / "logs")) ::_exit(code + 3);
    } else if (::lstat((app / "logs").c_str(), &st) == 0) {
      // Nothing of ours in it, nor where a link in its place leads.
      ::_exit(code + 4);
    }
  }
  ::_exit(0);
}

TEST(StartDeathTest, AnAppDataFolderMadeBeforeIsClosedToOthersOrRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qor_testkit::TempDir dir("qor-engine-start");
  const auto elsewhere = dir.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::vector<MadeBefore> cases{
      {"a link in its place",
       [&](const std::filesystem::path& app) {
         std::filesystem::create_directory_symlink(elsewhere, app);
         return true;
       },
       false},
  };
  // Only root can give a folder to another user. Without root this case is left out and the next
  // one moves up, so its exit codes are 21 to 23 instead of 31 to 33.
  if (::geteuid() == 0) {
    cases.push_back({"another user's",
                     [](const std::filesystem::path& app) {
                       std::filesystem::create_directories(app);
                       return ::chown(app.c_str(), 65534, 65534) == 0;
                     },
                     false});
  } else {
    std::printf("skipped (needs root to give a folder away): another user's\n");
  }
  // Stays last: this is the folder the start accepts, and the log can start only once in the
  // process.
  cases.push_back({"open to others",
                   [](const std::filesystem::path& app) {
                     std::filesystem::create_directories(app);
                     // The mode is set explicitly because `create_directories` is subject to the
                     // umask, which could already have closed the folder.
                     return ::chmod(app.c_str(), 0755) == 0;
                   },
                   true});
  EXPECT_EXIT(start_on_folders_made_before(dir.path(), cases), ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "logs"));
}

TEST_F(StartFixture, WithoutAnAppDataFolderThereIsNoLogNorMarkerAndTheEngineStarts) {
  StartOptions options;
  options.computer_name = "Study";
  options.build_number = 412;
  options.packaging = 2;
  options.use_system_key_store = true;
  options.page_origin = "qor://localhost";
  auto started = Engine::start(clock, options, runtime.executor(), parts());
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(makes, 1);

  const auto& config = made->config();
  EXPECT_EQ(config.app_version, "1.1.0");
  EXPECT_EQ(config.computer_name, "Study");
  EXPECT_EQ(config.events, started->events());
  EXPECT_EQ(config.clock, started->clock());
  EXPECT_EQ(made->build_number(), 412u);
  EXPECT_EQ(made->packaging(), 2);
  EXPECT_TRUE(made->system_key_store());
  EXPECT_EQ(made->calls(), (std::vector<std::string>{"set_build_number", "set_packaging",
                                                     "with_product_system_key_store"}));

  const auto& iface = started->interface();
  EXPECT_EQ(iface.base(), "http://127.0.0.1:" + std::to_string(iface.port()) + "/api/v1");
  EXPECT_EQ(iface.secrets()->api.expose().size(), 43u);

  // The shell's callbacks reach the engine state.
  int prompts = 0;
  // Starts empty, so that a callback given `false` can be told from one that was never called.
  std::optional<bool> applied;
  started->on_camera_prompt([&] { ++prompts; });
  started->on_start_with_computer([&](bool on) { applied = on; });
  made->camera_prompt();
  made->start_with_computer(false);
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(applied, false);
}

// In a process of its own: no log is started without an app-data folder.
[[noreturn]] void start_without_an_app_data_folder() {
  qor_async::Runtime runtime({.workers = 1});
  auto started =
      Engine::start(qor_clock::ManualClock::shared(), StartOptions{}, runtime.executor());
  // The start is given no parts at all, so this also covers the default interface and the default
  // engine state.
  if (!started) ::_exit(10);
  if (qor_applog::has_default_sink()) ::_exit(11);
  ::_exit(0);
}

TEST(StartDeathTest, WithoutAnAppDataFolderNoLogIsStarted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_without_an_app_data_folder(), ::testing::ExitedWithCode(0), "");
}

TEST_F(StartFixture, TheSystemKeyStoreOnlyWhenAsked) {
  StartOptions options;
  options.use_system_key_store = false;
  auto started = Engine::start(clock, options, runtime.executor(), parts());
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(made->system_key_store());
  // With no name in the options and no machine-info file, the host name from the fixture is used.
  EXPECT_EQ(made->config().computer_name, "build-box");
}

TEST_F(StartFixture, ByDefaultTheEngineStateIsMadeAndItsInformationServed) {
  StartOptions options;
  options.build_number = 7;
  options.use_system_key_store = false;
  auto p = parts();
  // Without a maker the start builds the real engine state; the fixture's name sources stay in
  // place.
  p.make_state = nullptr;
  auto started = Engine::start(clock, options, runtime.executor(), std::move(p));
  ASSERT_TRUE(started.has_value());
  const auto api = started->state()->api_state();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->config().computer_name, "build-box");
  EXPECT_EQ(api->build_number(), 7u);
  EXPECT_FALSE(api->uses_system_key_store());
  auto served = started->take_served();
  ASSERT_TRUE(served.engine_info);
  const auto info = served.engine_info();
  EXPECT_EQ(info["build_number"], 7);
  EXPECT_EQ(info["platform"], "linux");
}

// A scripted state has no API side: only the API's own routes are served.
TEST_F(StartFixture, AScriptedStateAddsNothingToTheApi) {
  auto started = Engine::start(clock, StartOptions{}, runtime.executor(), parts());
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(started->take_served().engine_info);
}

// Quotes of either kind are removed, escaped quotes restored and outer blanks trimmed. An empty or
// blank value, bytes that are not UTF-8 and a commented-out line all give no name, so the caller
// can go on to its next source.
TEST(ComputerName, PrettyHostName) {
  struct Case {
    std::string_view file;
    std::optional<std::string> name;
  } cases[] = {
      {"PRETTY_HOSTNAME=\"Anna's Laptop\"\n", "Anna's Laptop"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME='Kitchen PC'\nDEPLOYMENT=home\n", "Kitchen PC"},
      {"PRETTY_HOSTNAME=  Den  \n", "Den"},
      {"PRETTY_HOSTNAME=\"  Attic \\\"office\\\"  \"\n", "Attic \"office\""},
      {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
      {"PRETTY_HOSTNAME=\"   \"\n", std::nullopt},
      {"PRETTY_HOSTNAME=\"\xff\xfe\"\n", std::nullopt},
      {"# PRETTY_HOSTNAME=\"Old\"\nICON_NAME=computer\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pretty_host_name(c.file), c.name) << c.file;
}

// The order is the name in the options, the pretty name in machine-info, the host name, then "this
// computer". An empty or blank value counts as absent and passes the choice on.
TEST(ComputerName, ThePrecedenceOfItsSources) {
  qor_testkit::TempDir dir("qor-engine-name");
  NameSources s;
  s.machine_info = dir.path() / "machine-info";
  std::optional<std::string> host = "nas-01\n";
  // Captures `host` by reference, so the assignments further down change what this source returns.
  s.host_name = [&] { return host; };

  EXPECT_EQ(computer_name("From Options", s), "From Options");
  // The machine-info file has not been written yet, so the host name is used, without its line
  // end.
  EXPECT_EQ(computer_name("", s), "nas-01");
  qor_testkit::write_file(s.machine_info, "PRETTY_HOSTNAME=\"Living Room\"\n");
  EXPECT_EQ(computer_name("", s), "Living Room");
  qor_testkit::write_file(s.machine_info, "PRETTY_HOSTNAME=\n");
  EXPECT_EQ(computer_name("", s), "nas-01");
  host = std::nullopt;
  EXPECT_EQ(computer_name("", s), "this computer");
  host = " \t";
  EXPECT_EQ(computer_name("", s), "this computer");
}

}  // namespace
}  // namespace qor_engine
