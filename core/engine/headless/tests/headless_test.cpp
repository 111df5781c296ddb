/*
 * Checks the headless engine program at two levels: the option parser and the descriptor writer
 * are called directly, while the built program is spawned as a child process and driven from
 * outside. A test starts the child through Host, waits for the descriptor file, and takes from it
 * the base address and tokens for its HTTP requests. It then ends the child with a signal and
 * looks at the exit status, the logs and the files left behind. The app folder carries state from
 * one run to the next, which is how the restart tests work. A killed run leaves its descriptor in
 * place, so the file has to be removed before the next start, or the test would read the dead
 * run's address and tokens.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qor/crypto/links/link.hpp"
#include "qor/engine/headless/headless.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/testkit/threads.hpp"

// POSIX leaves this declaration to the program. Host hands it to posix_spawn so that the child
// inherits the environment of the test.
extern char** environ;

namespace qor_engine::headless {
namespace {

namespace fs = std::filesystem;

// Parsing and its translation are checked apart: parse_args gives either the parsed options or one
// error text, and start_options turns parsed options into the settings the engine starts with,
// filling in the defaults.
TEST(HeadlessOptions, Parse) {
  auto ok = parse_args(
      {"--descriptor-dir", "/run/d", "--app-data", "/srv/app", "--origin", "qor://localhost"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->descriptor_folder, "/run/d");
  EXPECT_EQ(ok->app_data, fs::path("/srv/app"));
  EXPECT_EQ(ok->origin, "qor://localhost");
  EXPECT_TRUE(ok->headless);
  // Headless is the default. When both switches are given the later one wins, so --no-headless
  // followed by --headless is headless again.
  EXPECT_FALSE(parse_args({"--descriptor-dir", "/d", "--no-headless"})->headless);
  EXPECT_TRUE(parse_args({"--descriptor-dir", "/d", "--no-headless", "--headless"})->headless);

  // Each row is a whole argument list and the exact text it must be refused with. After the first
  // two rows every list carries a valid --descriptor-dir, so that the error comes from the option
  // under test and not from the missing folder.
  struct Bad {
    std::vector<std::string_view> args;
    std::string_view error;
  } bad[] = {
      {{}, "--descriptor-dir is required"},
      {{"--descriptor-dir"}, "--descriptor-dir needs a folder"},
      {{"--descriptor-dir", "/d", "--app-data", ""}, "--app-data needs a folder"},
      {{"--descriptor-dir", "/d", "--verbose"}, "unknown option --verbose"},
      {{"--descriptor-dir", "/d", "--node-bind", "127.0.0"}, "--node-bind needs an IPv4 address"},
      {{"--descriptor-dir", "/d", "--node-bind"}, "--node-bind needs an IPv4 address"},
      {{"--descriptor-dir", "/d", "--node-port", "0"}, "--node-port needs a port from 1 to 65535"},
      {{"--descriptor-dir", "/d", "--node-port", "65536"},
       "--node-port needs a port from 1 to 65535"},
      {{"--descriptor-dir", "/d", "--node-port", "80x"},
       "--node-port needs a port from 1 to 65535"},
      {{"--descriptor-dir", "/d", "--usb-drive"}, "--usb-drive needs a folder"},
      {{"--descriptor-dir", "/d", "--key-store-retry-ms", "0"},
       "--key-store-retry-ms needs a number of milliseconds above 0"},
      {{"--descriptor-dir", "/d", "--key-store-retry-ms", "5s"},
       "--key-store-retry-ms needs a number of milliseconds above 0"},
      {{"--descriptor-dir", "/d", "--drive-look-ms", "0"},
       "--drive-look-ms needs a number of milliseconds above 0"},
      {{"--descriptor-dir", "/d", "--drive-look-ms"},
       "--drive-look-ms needs a number of milliseconds above 0"},
      {{"--descriptor-dir", "/d", "--relay"}, "--relay needs a relay address"},
      {{"--descriptor-dir", "/d", "--relay", "http://relay.example.net"},
       "--relay: not a relay address: the scheme is not https"},
      {{"--descriptor-dir", "/d", "--relay-anchors", "/etc/relay.pem"},
       "--relay-anchors goes with --relay, which it is kept beside"},
      {{"--descriptor-dir", "/d", "--relay", "https://r.example", "--relay-anchors", ""},
       "--relay-anchors needs a PEM file"},
      {{"--descriptor-dir", "/d", "--relay-wait-ms", "0"},
       "--relay-wait-ms needs a number of milliseconds above 0"},
  };
  for (const auto& b : bad) EXPECT_EQ(parse_args(b.args).error(), b.error);

  const auto s = start_options(*ok);
  EXPECT_EQ(s.app_data, fs::path("/srv/app"));
  // The keys folder is not an option of its own: it is derived from the app-data folder, here
  // /srv/app giving /srv/app/keys.
  EXPECT_EQ(s.keys_folder, fs::path("/srv/app/keys"));
  EXPECT_EQ(s.page_origin, "qor://localhost");
  EXPECT_TRUE(s.headless);
  EXPECT_FALSE(s.reopen_in_loop);
  // Without node options the address is 0 and no port is fixed. The case below shows the same two
  // fields filled in.
  EXPECT_EQ(s.node.bind_ipv4, 0u);
  EXPECT_FALSE(s.node.fixed_port);

  auto loopback =
      parse_args({"--descriptor-dir", "/d", "--node-bind", "127.0.0.2", "--node-port", "48123"});
  ASSERT_TRUE(loopback.has_value());
  const auto n = start_options(*loopback).node;
  EXPECT_EQ(n.bind_ipv4, 0x7f000002u);
  EXPECT_EQ(n.fixed_port, 48123);

  // Mount points as the system lists them: absolute, without dots.
  auto drives = parse_args({"--descriptor-dir", "/d", "--usb-drive", "/mnt/./a/../STICK/",
                            "--usb-drive", "/media/u/CARD"});
  ASSERT_TRUE(drives.has_value());
  // The first path loses its "." step, "a/.." cancels out and the trailing slash goes, so
  // /mnt/./a/../STICK/ becomes /mnt/STICK. The option may be repeated, and the drives keep the
  // order in which they were given.
  EXPECT_EQ(start_options(*drives).usb_drives,
            (std::vector<fs::path>{"/mnt/STICK", "/media/u/CARD"}));
  EXPECT_TRUE(start_options(*ok).usb_drives.empty());

  EXPECT_EQ(start_options(*ok).key_store_retry, std::chrono::seconds(10));
  EXPECT_EQ(start_options(*parse_args({"--descriptor-dir", "/d", "--key-store-retry-ms", "250"}))
                .key_store_retry,
            std::chrono::milliseconds(250));
  // No relay unless one is given; an empty one is a choice too.
  EXPECT_FALSE(start_options(*ok).relay);
  EXPECT_EQ(start_options(*ok).relay_wait, std::chrono::seconds(30));
  const auto relay =
      start_options(*parse_args({"--descriptor-dir", "/d", "--relay", "https://198.51.100.3:8443/",
                                 "--relay-anchors", "/etc/relay.pem", "--relay-wait-ms", "200"}));
  ASSERT_TRUE(relay.relay);
  EXPECT_EQ(relay.relay->url, "https://198.51.100.3:8443/");
  EXPECT_EQ(relay.relay->anchors, fs::path("/etc/relay.pem"));
  EXPECT_EQ(relay.relay_wait, std::chrono::milliseconds(200));
  const auto none = start_options(*parse_args({"--descriptor-dir", "/d", "--relay", ""}));
  // The relay setting is present although its address is empty. That keeps "given as empty" apart
  // from "not given", where the setting itself is absent, and the relay test further down depends
  // on the difference.
  ASSERT_TRUE(none.relay);
  EXPECT_EQ(none.relay->url, "");
  EXPECT_FALSE(none.relay->anchors);

  EXPECT_EQ(start_options(*ok).drive_look, std::chrono::seconds(30));
  // Durations compare across units, so 600000 ms equals ten minutes whatever unit the field is
  // stored in.
  EXPECT_EQ(start_options(*parse_args({"--descriptor-dir", "/d", "--drive-look-ms", "600000"}))
                .drive_look,
            std::chrono::minutes(10));
}

// The folder starts with an older descriptor readable by others (0644). Finding 0600 afterwards
// shows that the new file does not inherit the mode of the one it replaces, which matters because
// it holds both tokens.
TEST(HeadlessDescriptor, IsWrittenForTheUserAloneAndReplacesAnOlderOne) {
  qor_testkit::TempDir dir("qor-headless");
  qor_testkit::write_file(dir.path() / kDescriptorName, "old");
  ::chmod((dir.path() / kDescriptorName).c_str(), 0644);
  auto written = write_descriptor(dir.path(), "http://127.0.0.1:4242/api/v1", "tok", "med");
  ASSERT_TRUE(written.has_value()) << written.error();
  struct stat st {};
  ASSERT_EQ(::stat(written->c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the nine permission
  // bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto j = nlohmann::json::parse(qor_testkit::read_file(*written));
  EXPECT_EQ(
      j, (nlohmann::json{
             {"base", "http://127.0.0.1:4242/api/v1"}, {"token", "tok"}, {"media_token", "med"}}));
  // No temporary file may stay beside the descriptor, since it would be another place where the
  // tokens lie. The next check shows that a folder that does not exist is an error and is not
  // created.
  EXPECT_FALSE(fs::exists(dir.path() / "engine.json.tmp"));
  EXPECT_FALSE(write_descriptor(dir.path() / "missing", "b", "t", "m").has_value());
}

// The real program, run as a person or a test harness runs it.
class Host {
 public:
  // `through`: a command the program is started by, which ends by
  // executing it in its own place (its pid is the program's).
  Host(const fs::path& descriptors, const fs::path& app, const fs::path& err,
       std::vector<std::string> more = {}, std::vector<std::string> through = {}) {
    // The launcher's words go first, so args_[0] is the launcher when one is given and the program
    // otherwise. That is the path spawned below. The program's own path and options follow as the
    // launcher's last arguments.
    args_ = std::move(through);
    for (std::string a :
         {std::string(qor_testing::path("QOR_HEADLESS_BIN")), std::string("--descriptor-dir"),
          descriptors.string(), std::string("--app-data"), app.string(), std::string("--origin"),
          std::string("qor://localhost")}) {
      args_.push_back(std::move(a));
    }
    args_.insert(args_.end(), more.begin(), more.end());
    std::vector<char*> argv;
    // The pointers are taken after the last string has been added. Adding to args_ later could
    // move the strings and leave argv pointing at freed or moved characters.
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both output streams are opened on the same file in append mode, so neither overwrites the
    // other and the output of several runs in one test piles up. A test that searches this file
    // therefore sees what was printed to stdout as well as to stderr.
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // posix_spawn does not search PATH, so the first argument has to be a full path. It returns an
    // error number rather than setting errno, and zero means that the child was started.
    spawned_ = posix_spawn(&pid_, args_[0].c_str(), &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Host() {
    // A failed ASSERT leaves the test early, so the destructor is what keeps a child from
    // outliving it. It waits after the kill so that no zombie stays. Once end_with has reaped the
    // child its pid may belong to another process, and reaped_ keeps the signal from being sent
    // there.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool spawned() const { return spawned_; }
  pid_t pid() const { return pid_; }
  // The exit status after `signal`; -1 when it did not exit normally.
  int end_with(int signal) {
    ::kill(pid_, signal);
    // The wait blocks until the child has ended, so when this returns the logs and files of that
    // run are final and can be examined.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    // An orderly end gives the exit code, for example 0 after SIGTERM. A child killed by SIGKILL
    // did not exit by itself, so WIFEXITED is false and the result is -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Kept as a member because argv points into these strings while the child is being spawned.
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  bool spawned_ = false;
  bool reaped_ = false;
};

struct Descriptor {
  std::string base, token, media_token;
};

// Waits up to five minutes for the file and returns nothing if it does not come. The file is
// parsed as soon as it exists, so this relies on the descriptor appearing whole. It cannot tell a
// fresh file from one left by an earlier run. A key missing from the file throws instead of giving
// an empty string.
std::optional<Descriptor> wait_for_descriptor(const fs::path& file) {
  if (!qor_testkit::eventually([&] { return fs::exists(file); }, std::chrono::seconds(300)))
    return std::nullopt;
  const auto j = nlohmann::json::parse(qor_testkit::read_file(file));
  return Descriptor{j.at("base"), j.at("token"), j.at("media_token")};
}

// Joins the text of the .log files in the order the folder is listed, which is unspecified.
// Callers may search or count in the result but cannot draw conclusions from the order of lines in
// different files. The extension check passes over running.marker, which lies in the same folder.
// Logs of earlier runs are included.
std::string app_log(const fs::path& app) {
  std::string all;
  for (const auto& f : fs::directory_iterator(app / "logs")) {
    if (f.path().extension() == ".log") all += qor_testkit::read_file(f.path());
  }
  return all;
}

// POST /events/ticket with curl; the token goes in a header file, never on
// a command line.
int curl_ticket(const Descriptor& d, const fs::path& dir, bool with_token) {
  std::string headers;
  if (with_token) {
    headers = (dir / "curl-headers").string();
    std::ofstream(headers) << "Authorization: Bearer " << d.token << "\n";
  }
  // The body goes to /dev/null and -w prints the status code, so the command's output is just the
  // number. When no answer came curl prints 000, which reads as 0 and matches no expected status.
  const auto r = qor_testkit::run_command("curl -s -o /dev/null -w '%{http_code}' -X POST " +
                                          (with_token ? "-H @" + headers + " " : std::string()) +
                                          "'" + d.base + "/events/ticket'");
  return r.out.empty() ? 0 : std::stoi(r.out);
}

// One API call with curl: the token and the body go through files, never
// on a command line. The status and the body of the answer.
struct Answer {
  int status = 0;
  std::string body;
  // The status line and headers as curl dumps them, with their CRLF line ends. The no-store checks
  // depend on those line ends.
  std::string head;
};

// The files used here have fixed names inside `dir`, so two calls on the same folder must follow
// one another and not overlap. Without a body no content type is sent, and with_token set to false
// leaves the Authorization header out, which is how the 401 cases are made.
Answer curl_api(const Descriptor& d, const fs::path& dir, std::string_view method,
                std::string_view path, std::optional<std::string> body = std::nullopt,
                bool with_token = true) {
  const auto headers = dir / "curl-headers";
  {
    // The inner block closes the stream, and so flushes it, before curl reads the file. With
    // neither token nor body the file is empty but still exists for the -H option.
    std::ofstream h(headers);
    if (with_token) h << "Authorization: Bearer " << d.token << "\n";
    if (body) h << "Content-Type: application/json\n";
  }
  const auto sent = dir / "curl-body";
  const auto got = dir / "curl-answer";
  const auto head = dir / "curl-head";
  if (body) std::ofstream(sent, std::ios::binary) << *body;
  // Answers of the previous call are removed first. If curl then gets no response, the body and
  // head stay empty instead of showing the previous answer.
  fs::remove(got);
  fs::remove(head);
  // --data-binary sends the file byte for byte, where curl's plain data option would strip line
  // breaks.
  const auto r = qor_testkit::run_command(
      "curl -s -o '" + got.string() + "' -D '" + head.string() + "' -w '%{http_code}' -X " +
      std::string(method) + " -H @" + headers.string() + " " +
      (body ? "--data-binary @" + sent.string() + " " : std::string()) + "'" + d.base +
      std::string(path) + "'");
  Answer a;
  a.status = r.out.empty() ? 0 : std::stoi(r.out);
  if (fs::exists(got)) a.body = qor_testkit::read_file(got);
  if (fs::exists(head)) a.head = qor_testkit::read_file(head);
  // What carried recovery words stays on no disk either.
  fs::remove(sent);
  fs::remove(got);
  return a;
}

// Whether GET /setup comes to show `value` under `key` within two minutes.
bool setup_comes_to(const Descriptor& d, const fs::path& dir, const std::string& key,
                    const nlohmann::json& value) {
  // Polling is needed because the descriptor can appear before the family has been opened: right
  // after a start /setup may still show the earlier state.
  return qor_testkit::eventually(
      [&] {
        auto got = curl_api(d, dir, "GET", "/setup");
        if (got.status != 200) return false;
        // The last argument makes bad JSON give a discarded value instead of throwing. Such a
        // value is not an object, so it counts as "not yet" and the poll goes on, as it does for a
        // status other than 200.
        const auto setup = nlohmann::json::parse(got.body, nullptr, false);
        return setup.is_object() && setup.contains(key) && setup[key] == value;
      },
      std::chrono::seconds(120));
}

// Sends a whole POST and closes the connection without waiting for the
// answer, as a page that goes away does.
bool post_and_hang_up(const Descriptor& d, std::string_view path, const std::string& body) {
  // base: http://127.0.0.1:<port>/api/v1
  const auto host_at = d.base.find("127.0.0.1:");
  if (host_at == std::string::npos) return false;
  const auto port = std::stoi(d.base.substr(host_at + 10));
  // The search for the slash starts at the host, which skips the two slashes after "http:", and
  // yields "/api/v1".
  const auto prefix = d.base.substr(d.base.find('/', host_at));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // The request is built by hand because curl would wait for the answer. Content-Length lets the
  // server recognise a complete body although the connection is closed right behind it.
  const std::string request =
      "POST " + prefix + std::string(path) +
      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
      d.token +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
  // that would end the test program. True means that the kernel took the whole request, not that
  // the server has acted on it, so the caller has to poll for the effect.
  bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(request.size());
  ::close(fd);
  return sent;
}

// The paths are built from `dir`, so it has to be declared first: members are initialised in the
// order of declaration. Each test gets a fixture of its own and therefore its own folders.
struct HeadlessFixture : ::testing::Test {
  qor_testkit::TempDir dir{"qor-headless"};
  fs::path descriptors = dir.path() / "run";
  fs::path app = dir.path() / "app";
  fs::path err = dir.path() / "stderr.txt";

  void SetUp() override {
    // A skip in SetUp keeps the test body from running at all. The descriptor folder is created
    // here, while the app folder is left for the program to create.
    if (!qor_testkit::have_tool("/usr/bin/curl") || !qor_testkit::have_tool("/usr/bin/ss")) {
      GTEST_SKIP() << "needs curl and ss (scripts/setup)";
    }
    fs::create_directories(descriptors);
  }
};

TEST_F(HeadlessFixture, ServesOnLoopbackWithItsTokenAndEndsCleanlyOnSigterm) {
  Host host(descriptors, app, err);
  ASSERT_TRUE(host.spawned());
  const auto d = wait_for_descriptor(descriptors / kDescriptorName);
  ASSERT_TRUE(d.has_value());

  EXPECT_EQ(
      qor_testkit::run_command("stat -c %a '" + (descriptors / kDescriptorName).string() + "'").out,
      "600\n");
  // Lists the listening TCP sockets with numeric addresses, the owning process and no header line.
  // The node's UDP port does not appear in it, so the API's listener is the one line expected for
  // this process.
  const auto ss = qor_testkit::run_command("ss -ltnpH");
  // The comma ends the number: without it the tag for pid 12 would also match pid 123.
  const std::string pid_tag = "pid=" + std::to_string(host.pid()) + ",";
  int listeners = 0;
  std::istringstream lines(ss.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(pid_tag) == std::string::npos) continue;
    ++listeners;
    // The leading space ties the match to the start of an address column, so a listener on another
    // address fails here.
    EXPECT_NE(line.find(" 127.0.0.1:"), std::string::npos) << line;
  }
  EXPECT_EQ(listeners, 1) << ss.out;
  EXPECT_EQ(curl_ticket(*d, dir.path(), true), 200);
  EXPECT_EQ(curl_ticket(*d, dir.path(), false), 401);

  EXPECT_EQ(host.end_with(SIGTERM), 0);
  const std::string log = app_log(app);
  EXPECT_NE(log.find("the program was asked to end signal=SIGTERM"), std::string::npos) << log;
  EXPECT_NE(log.find("the engine was stopped before the program ends result=Clean"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("quit: the network node is closed"), std::string::npos) << log;
  // The marker stands for a run that has not ended in order. It must be gone after SIGTERM, and
  // the next test shows that it stays after SIGKILL.
  EXPECT_FALSE(fs::exists(app / "logs" / "running.marker"));
  EXPECT_FALSE(fs::exists(descriptors / kDescriptorName));
  const std::string printed = qor_testkit::read_file(err);
  EXPECT_EQ(printed.find(d->token), std::string::npos);
  EXPECT_EQ(printed.find(d->media_token), std::string::npos);
  EXPECT_EQ(log.find(d->token), std::string::npos);
}

TEST_F(HeadlessFixture, AfterAKillTheNextStartReportsTheUnfinishedRun) {
  {
    Host first(descriptors, app, err);
    ASSERT_TRUE(first.spawned());
    ASSERT_TRUE(wait_for_descriptor(descriptors / kDescriptorName).has_value());
    // A child killed by the signal has no exit status, so end_with reports -1.
    EXPECT_EQ(first.end_with(SIGKILL), -1);
  }
  EXPECT_TRUE(fs::exists(app / "logs" / "running.marker"));
  // The killed run could not remove its descriptor. Left there, it would satisfy the wait below at
  // once with the address of a process that is gone.
  fs::remove(descriptors / kDescriptorName);

  Host second(descriptors, app, err);
  ASSERT_TRUE(second.spawned());
  ASSERT_TRUE(wait_for_descriptor(descriptors / kDescriptorName).has_value());
  EXPECT_NE(app_log(app).find("the app stopped unexpectedly last time"), std::string::npos);
  EXPECT_EQ(second.end_with(SIGINT), 0);
  EXPECT_FALSE(fs::exists(app / "logs" / "running.marker"));
  EXPECT_NE(app_log(app).find("signal=SIGINT"), std::string::npos);
}

TEST_F(HeadlessFixture, ABurstOfSignalsEndsInOneOrderlyStop) {
  Host host(descriptors, app, err);
  ASSERT_TRUE(host.spawned());
  ASSERT_TRUE(wait_for_descriptor(descriptors / kDescriptorName).has_value());
  // Five signals go out without a pause, and end_with sends one more. The child is not reaped
  // until then, so its pid stays valid even if it has already ended. Equal signals that are still
  // pending merge into one, so the program may see fewer than six.
  for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGTERM, SIGHUP}) ::kill(host.pid(), sig);
  EXPECT_EQ(host.end_with(SIGTERM), 0);
  const std::string log = app_log(app);
  std::size_t asked = 0;
  // Each search resumes one character after the last hit, so the loop counts the occurrences.
  // Exactly one is expected: later signals must not start a second stop.
  for (auto p = log.find("the program was asked to end"); p != std::string::npos;
       p = log.find("the program was asked to end", p + 1)) {
    ++asked;
  }
  EXPECT_EQ(asked, 1u) << log;
  EXPECT_NE(log.find("result=Clean"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(app / "logs" / "running.marker"));
}

// The relay given at a start is this computer's setting for the starts
// after, until another start gives another (an empty one: local-only).
TEST_F(HeadlessFixture, TheRelayGivenAtAStartIsKeptForTheStartsAfter) {
  const auto file = app / "relay.json";
  // The ordered JSON type keeps the keys as they stand in the file, so the comparison covers their
  // order but not the white space.
  auto kept_text = [&] {
    return nlohmann::ordered_json::parse(qor_testkit::read_file(file)).dump();
  };
  // Runs the program once from start to orderly end with the given extra options. It returns
  // nothing because ASSERT needs a void function, and a failed ASSERT in here leaves this lambda
  // and not the test around it.
  auto run = [&](std::vector<std::string> more) {
    fs::remove(descriptors / kDescriptorName);
    Host host(descriptors, app, err, std::move(more));
    ASSERT_TRUE(host.spawned());
    ASSERT_TRUE(wait_for_descriptor(descriptors / kDescriptorName).has_value())
        << qor_testkit::read_file(err);
    EXPECT_EQ(host.end_with(SIGTERM), 0);
  };
  run({});
  EXPECT_FALSE(fs::exists(file));

  run({"--relay", "https://198.51.100.3:8443/", "--relay-anchors", "/etc/qor/relay.pem"});
  const std::string kept =
      R"({"v":1,"url":"https://198.51.100.3:8443/","anchors":"/etc/qor/relay.pem"})";
  EXPECT_EQ(kept_text(), kept);
  EXPECT_EQ(qor_testkit::run_command("stat -c %a '" + file.string() + "'").out, "600\n");

  // A start without a relay option must leave the kept file as it is and not reset it.
  run({});
  EXPECT_EQ(kept_text(), kept);

  run({"--relay", ""});
  // The empty address is written down as a choice, so the file stays, and the anchors of the
  // earlier relay are dropped with it.
  EXPECT_EQ(kept_text(), R"({"v":1,"url":""})");
}

TEST_F(HeadlessFixture, ServesTheEngineStateOnFirstStartAndKeepsItsSettings) {
  using nlohmann::json;
  {
    Host host(descriptors, app, err);
    ASSERT_TRUE(host.spawned());
    const auto d = wait_for_descriptor(descriptors / kDescriptorName);
    ASSERT_TRUE(d.has_value());

    auto engine = curl_api(*d, dir.path(), "GET", "/engine");
    ASSERT_EQ(engine.status, 200) << engine.body;
    const auto info = json::parse(engine.body);
    EXPECT_EQ(info["api_version"], "1.0");
    EXPECT_FALSE(info["engine_version"].get<std::string>().empty());
    EXPECT_EQ(info["platform"], "linux");
    EXPECT_EQ(info["headless"], true);
    EXPECT_EQ(info["setup_done"], false);
    // Before there is a family these keys are left out altogether and are not sent as null or
    // empty.
    for (const char* absent :
         {"family_id", "family_name", "this_device", "build_number", "terms"}) {
      EXPECT_FALSE(info.contains(absent)) << absent;
    }
    EXPECT_EQ(curl_api(*d, dir.path(), "GET", "/engine", std::nullopt, false).status, 401);

    // First start's routes are served beside the engine's.
    auto setup = curl_api(*d, dir.path(), "GET", "/setup");
    ASSERT_EQ(setup.status, 200) << setup.body;
    EXPECT_TRUE(json::parse(setup.body).contains("step")) << setup.body;
    EXPECT_EQ(curl_api(*d, dir.path(), "POST", "/setup/finish", "{}").status, 412);

    auto settings = curl_api(*d, dir.path(), "GET", "/settings");
    EXPECT_EQ(settings.status, 200);
    EXPECT_EQ(settings.body, R"({"start_with_computer":true})");
    auto changed =
        curl_api(*d, dir.path(), "PATCH", "/settings", R"({"start_with_computer":false})");
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, R"({"start_with_computer":false})");
    EXPECT_EQ(json::parse(qor_testkit::read_file(app / "start-with-computer.json")),
              (json{{"v", 1}, {"on", false}}));

    // One request with two refused fields must name both of them. They are listed with
    // start_with_computer first, although the request has trash_days first, and the number 1 is
    // not accepted in place of true.
    auto refused = curl_api(*d, dir.path(), "PATCH", "/settings",
                            R"({"trash_days":30,"start_with_computer":1})");
    EXPECT_EQ(refused.status, 422);
    const auto fields = json::parse(refused.body)["error"]["details"]["fields"];
    ASSERT_EQ(fields.size(), 2u) << refused.body;
    EXPECT_EQ(fields[0]["field"], "start_with_computer");
    EXPECT_EQ(fields[1]["field"], "trash_days");
    // The value sent here is the opposite of the stored one. Had it been applied in spite of the
    // 401, the next run would read back true instead of false.
    EXPECT_EQ(
        curl_api(*d, dir.path(), "PATCH", "/settings", R"({"start_with_computer":true})", false)
            .status,
        401);

    EXPECT_EQ(host.end_with(SIGTERM), 0);
  }

  // The next run reads the setting back.
  Host again(descriptors, app, err);
  ASSERT_TRUE(again.spawned());
  const auto d = wait_for_descriptor(descriptors / kDescriptorName);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(curl_api(*d, dir.path(), "GET", "/settings").body, R"({"start_with_computer":false})");
  EXPECT_EQ(again.end_with(SIGTERM), 0);
}

// A free UDP port on 127.0.0.1 for the node, so that no fixed port is
// shared with other tests.
std::string free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::string port;
  // The port in the address is still 0, so the kernel picks a free one and getsockname reads back
  // which. The socket is closed before returning because the program has to bind the port itself.
  // An empty string means that no port was found, and callers check for it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = std::to_string(ntohs(a.sin_port));
  }
  ::close(fd);
  return port;
}

// A family made through the program's own routes comes back at each start:
// after an orderly end, after a kill while it serves, and a start over cut
// short after its mark is finished at the next start, leaving the photos.
TEST_F(HeadlessFixture, AFamilyComesBackAfterAKillAndAnUnfinishedStartOverIsFinished) {
  using nlohmann::json;
  for (const char* tool : {"/usr/bin/sqlite3", "/usr/bin/rsync"}) {
    if (!qor_testkit::have_tool(tool)) GTEST_SKIP() << "needs " << tool << " (scripts/setup)";
  }
  const fs::path photos = dir.path() / "Photos";
  fs::create_directories(photos / "Anna");
  qor_testkit::write_file(photos / "Anna" / "beach.jpg", "not really a photo");
  const std::string port = free_udp_port();
  ASSERT_FALSE(port.empty());
  const std::vector<std::string> local = {"--no-headless", "--node-bind", "127.0.0.1",
                                          "--node-port", port};
  // The lambda returns a value, so it uses EXPECT and not ASSERT, and gives an empty object on
  // failure. Callers look fields up with a default opposite to what they expect, for example false
  // where true is wanted, so that a missing field fails the check too.
  auto setup_of = [&](const Descriptor& d) {
    auto got = curl_api(d, dir.path(), "GET", "/setup");
    EXPECT_EQ(got.status, 200) << got.body;
    return got.status == 200 ? json::parse(got.body) : json::object();
  };
  // Counts how often a run has reported its library ready, over the logs of all the runs so far,
  // and checks on the way that each such line carries its timing fields. The line is cut from the
  // hit up to the next line break so that a field on another line cannot count.
  auto ready_lines = [&] {
    const std::string log = app_log(app);
    std::size_t n = 0;
    for (auto p = log.find("engine start: the library is ready for the screens");
         p != std::string::npos;
         p = log.find("engine start: the library is ready for the screens", p + 1)) {
      const auto line = log.substr(p, log.find('\n', p) - p);
      for (const char* field : {"device_keys_ms=", "library_open_ms=", "family_record_ms=",
                                "key_store_ms=", "watcher_start_ms=", "library_ready_after_ms="}) {
        EXPECT_NE(line.find(field), std::string::npos) << line;
      }
      ++n;
    }
    return n;
  };

  {
    Host host(descriptors, app, err, local);
    ASSERT_TRUE(host.spawned());
    const auto d = wait_for_descriptor(descriptors / kDescriptorName);
    ASSERT_TRUE(d.has_value());
    const json body{
        {"family_name", "The Smiths"}, {"your_name", "Anna"}, {"folder", photos.string()}};
    auto made = curl_api(*d, dir.path(), "POST", "/setup/create", body.dump());
    ASSERT_EQ(made.status, 200) << made.body;
    ASSERT_EQ(curl_api(*d, dir.path(), "POST", "/setup/recovery-words/later").status, 200);
    EXPECT_EQ(setup_of(*d).value("family_created", false), true);
    // The Devices and People screens see the new family: this computer as
    // its Photo home, and its first person.
    const auto devices = curl_api(*d, dir.path(), "GET", "/devices");
    ASSERT_EQ(devices.status, 200) << devices.body;
    const auto device_items = json::parse(devices.body).at("items");
    ASSERT_EQ(device_items.size(), 1u) << devices.body;
    EXPECT_EQ(device_items[0].value("this", false), true) << devices.body;
    EXPECT_EQ(device_items[0].value("role", ""), "photo_home") << devices.body;
    EXPECT_EQ(device_items[0].value("kind", ""), "computer") << devices.body;
    // The Photo home renames itself through its signed record; removing
    // itself is refused.
    const std::string me = "/devices/" + device_items[0].value("id", "");
    // The spaces around the name are there to be trimmed: " Study " has to come back as "Study".
    const auto renamed = curl_api(*d, dir.path(), "PATCH", me, R"({"name":" Study "})");
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(json::parse(renamed.body).value("name", ""), "Study") << renamed.body;
    const auto removed = curl_api(*d, dir.path(), "DELETE", me, R"({"reason":"sold_or_replaced"})");
    EXPECT_EQ(removed.status, 409) << removed.body;
    const auto people = curl_api(*d, dir.path(), "GET", "/people");
    ASSERT_EQ(people.status, 200) << people.body;
    const auto person_items = json::parse(people.body).at("items");
    ASSERT_EQ(person_items.size(), 1u) << people.body;
    EXPECT_EQ(person_items[0].value("name", ""), "Anna") << people.body;
    EXPECT_TRUE(person_items[0].at("photo_count").is_number_unsigned()) << people.body;
    EXPECT_EQ(host.end_with(SIGTERM), 0);
  }
  // The run that created the family logs no such line, so the count starts at 0 and the loop below
  // can compare it with its run number.
  EXPECT_EQ(ready_lines(), 0u);

  // An orderly start, then a kill while it serves.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    // A killed run leaves its descriptor behind.
    fs::remove(descriptors / kDescriptorName);
    Host host(descriptors, app, err, local);
    ASSERT_TRUE(host.spawned());
    const auto d = wait_for_descriptor(descriptors / kDescriptorName);
    ASSERT_TRUE(d.has_value());
    // The logs add up across runs, so run 1 waits for one ready line and run 2 for two. Comparing
    // with the run number makes sure that it is the current run that became ready. Opening the
    // library takes time after the descriptor is there, hence the wait.
    ASSERT_TRUE(qor_testkit::eventually([&] { return ready_lines() == std::size_t(run); },
                                        std::chrono::seconds(120)))
        << app_log(app);
    const auto setup = setup_of(*d);
    EXPECT_EQ(setup.value("family_created", false), true) << setup;
    EXPECT_EQ(setup.value("step", ""), "done") << setup;
    // The kill goes out directly, without end_with, so the Host destructor reaps the child at the
    // end of this pass. The process is therefore gone before the index is examined below.
    if (run == 2) {
      ::kill(host.pid(), SIGKILL);
    } else {
      EXPECT_EQ(host.end_with(SIGTERM), 0);
    }
  }
  // Run while no program has the index open, straight after the kill. SQLite prints the single
  // line "ok" when the check finds nothing wrong, so any other output means that the kill damaged
  // the file.
  const auto index =
      qor_testkit::run_command("/usr/bin/sqlite3 '" + (photos / ".qor" / "index.sqlite").string() +
                               "' 'PRAGMA quick_check'");
  EXPECT_EQ(index.out, "ok\n");

  // A start over that ended right after writing its mark.
  const fs::path before = dir.path() / "before";
  // The copy is taken before the start over and is what the folder is compared with afterwards.
  fs::copy(photos, before, fs::copy_options::recursive);
  // Writing the mark by hand puts the app folder in the state of a start over that stopped after
  // its first step. The next start has to notice the mark and do the rest without being asked.
  qor_testkit::write_file(app / "start-over.json", R"({"started_ms":1,"v":1})");
  fs::remove(descriptors / kDescriptorName);
  {
    Host host(descriptors, app, err, local);
    ASSERT_TRUE(host.spawned());
    const auto d = wait_for_descriptor(descriptors / kDescriptorName);
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(qor_testkit::eventually(
        [&] { return app_log(app).find("start over: finished") != std::string::npos; },
        std::chrono::seconds(120)))
        << app_log(app);
    const auto setup = setup_of(*d);
    // The default is true here, so an answer without the field fails as well.
    EXPECT_EQ(setup.value("family_created", true), false) << setup;
    EXPECT_EQ(setup.value("step", ""), "family") << setup;
    EXPECT_NE(app_log(app).find(R"(how="earlier_run")"), std::string::npos);
    EXPECT_FALSE(fs::exists(app / "start-over.json"));
    EXPECT_FALSE(fs::exists(app / "config.json"));
    EXPECT_EQ(host.end_with(SIGTERM), 0);
  }
  // Still the two lines of the loop above: the run that finished the start over did not open the
  // library first.
  EXPECT_EQ(ready_lines(), 2u);
  // A dry run that compares contents by checksum and prints one line for each file it would copy
  // from `before`. Empty output means that each file of the copy is still in the photo folder with
  // the same content. The trailing slashes compare what is in the folders, and the cache is left
  // out.
  const auto differ =
      qor_testkit::run_command("/usr/bin/rsync -rcn --itemize-changes --exclude=.qor/cache/ '" +
                               before.string() + "/' '" + photos.string() + "/'");
  EXPECT_EQ(differ.out, "");
}

// Start over through the program's route, with a local window: the family
// left, the computer's own files gone, the photos as they were.
TEST_F(HeadlessFixture, AStartOverThroughTheRouteLeavesThePhotosAsTheyWere) {
  using nlohmann::json;
  if (!qor_testkit::have_tool("/usr/bin/rsync")) GTEST_SKIP() << "needs rsync (scripts/setup)";
  const fs::path photos = dir.path() / "Photos";
  fs::create_directories(photos / "Anna");
  qor_testkit::write_file(photos / "Anna" / "beach.jpg", "not really a photo");
  const std::string port = free_udp_port();
  ASSERT_FALSE(port.empty());
  const std::vector<std::string> local = {"--no-headless", "--node-bind", "127.0.0.1",
                                          "--node-port", port};
  {
    Host host(descriptors, app, err, local);
    ASSERT_TRUE(host.spawned());
    const auto d = wait_for_descriptor(descriptors / kDescriptorName);
    ASSERT_TRUE(d.has_value());
    const json body{
        {"family_name", "The Smiths"}, {"your_name", "Anna"}, {"folder", photos.string()}};
    auto made = curl_api(*d, dir.path(), "POST", "/setup/create", body.dump());
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(host.end_with(SIGTERM), 0);
  }
  const fs::path before = dir.path() / "before";
  fs::copy(photos, before, fs::copy_options::recursive);

  // The first run removed its descriptor in its orderly end, so here nothing has to be cleared
  // before the second start.
  Host host(descriptors, app, err, local);
  ASSERT_TRUE(host.spawned());
  const auto d = wait_for_descriptor(descriptors / kDescriptorName);
  ASSERT_TRUE(d.has_value());
  // Start over needs the family to be open, and after a restart that can come later than the
  // descriptor.
  ASSERT_TRUE(setup_comes_to(*d, dir.path(), "family_created", true)) << app_log(app);

  auto wrong = curl_api(*d, dir.path(), "POST", "/setup/start-over",
                        R"({"confirm_family_name":"The Smith"})");
  EXPECT_EQ(wrong.status, 422) << wrong.body;
  EXPECT_EQ(json::parse(wrong.body)["error"]["details"], (json{{"reason", "name_does_not_match"}}));
  // The typed name is compared without regard to case or outer spaces: "  the SMITHS " confirms
  // "The Smiths", while "The Smith" above lacks a letter and is refused.
  auto left = curl_api(*d, dir.path(), "POST", "/setup/start-over",
                       R"({"confirm_family_name":"  the SMITHS "})");
  ASSERT_EQ(left.status, 200) << left.body;
  EXPECT_EQ(json::parse(left.body), (json{{"state", "first_run"},
                                          {"main_folder", photos.string()},
                                          {"family_told", "not_sent"},
                                          {"told_computer", nullptr}}));
  auto setup = curl_api(*d, dir.path(), "GET", "/setup");
  EXPECT_EQ(json::parse(setup.body).value("family_created", true), false) << setup.body;
  EXPECT_EQ(host.end_with(SIGTERM), 0);

  EXPECT_FALSE(fs::exists(app / "config.json"));
  EXPECT_FALSE(fs::exists(app / "start-over.json"));
  // The keys folder itself stays, but nothing may be left in it.
  EXPECT_TRUE(fs::is_empty(app / "keys"));
  // The log tells the two ways apart: "family" for a start over asked for through the route,
  // "earlier_run" for one finished from a leftover mark.
  EXPECT_NE(app_log(app).find(R"(how="family")"), std::string::npos);
  // The photos are as they were (the index itself changed while the family
  // was open, as an open library's does).
  const auto differ =
      qor_testkit::run_command("/usr/bin/rsync -rcn --itemize-changes --exclude=.qor/ '" +
                               before.string() + "/' '" + photos.string() + "/'");
  EXPECT_EQ(differ.out, "");
  // The family's own file in the photo folder stays where it was. Start over clears the computer's
  // files, not the folder's.
  EXPECT_TRUE(fs::exists(photos / ".qor" / "family.json"));
}

// A link for the join routes, built here: the program is asked only to
// refuse it or to judge its folder, so nothing is dialled.
std::string join_body(const fs::path& folder, std::uint64_t expiry_ms) {
  // Fixed filler bytes are enough here, since the link is not used to reach another computer. What
  // the tests vary is the folder and the expiry time.
  std::array<std::uint8_t, 16> secret{};
  secret.fill(5);
  qor_record::ids::FamilyId family;
  family.bytes.fill(7);
  qor_record::ids::DeviceId home;
  home.bytes.fill(9);
  const qor_crypto::qr::PairingLink link{
      {qor_crypto::qr::SocketAddress::v4({198, 51, 100, 7}, 47801)},
      family,
      qor_crypto::ids::PublicKey::from_device_id(home),
      qor_crypto::pairing::PairingSecret::from_bytes(secret),
      expiry_ms};
  auto text = link.to_link();
  // An empty string is returned when the link could not be built.
  if (!text) return {};
  return nlohmann::json{{"pair_link", std::string(text->view())}, {"folder", folder.string()}}
      .dump();
}

std::uint64_t wall_ms_now() {
  // The wall clock is used because the expiry in a link is an absolute time in milliseconds since
  // the epoch, which a steady clock cannot give.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST_F(HeadlessFixture, TheJoinRoutesRefuseBadLinksAndAFolderThatHoldsAFamily) {
  using nlohmann::json;
  const fs::path photos = dir.path() / "Photos";
  fs::create_directories(photos);
  const std::string port = free_udp_port();
  ASSERT_FALSE(port.empty());
  // The program stays headless here: creating a family and asking to join work without
  // --no-headless.
  const std::vector<std::string> local = {"--node-bind", "127.0.0.1", "--node-port", port};
  {
    // One program makes a family in the folder.
    Host host(descriptors, app, err, local);
    ASSERT_TRUE(host.spawned());
    const auto d = wait_for_descriptor(descriptors / kDescriptorName);
    ASSERT_TRUE(d.has_value());
    const json body{
        {"family_name", "The Smiths"}, {"your_name", "Anna"}, {"folder", photos.string()}};
    ASSERT_EQ(curl_api(*d, dir.path(), "POST", "/setup/create", body.dump()).status, 200);
    // A computer in a family joins none.
    auto in_family = curl_api(*d, dir.path(), "POST", "/setup/join",
                              join_body(dir.path() / "Other", wall_ms_now() + 600'000));
    EXPECT_EQ(in_family.status, 412) << in_family.body;
    EXPECT_EQ(host.end_with(SIGTERM), 0);
  }

  // Another computer (an app-data folder of its own) on first start.
  const fs::path other_app = dir.path() / "other-app";
  // The first program already removed its descriptor when it ended, so this is a precaution: the
  // second one uses the same descriptor folder and differs by its app folder.
  fs::remove(descriptors / kDescriptorName);
  Host host(descriptors, other_app, err, local);
  ASSERT_TRUE(host.spawned());
  const auto d = wait_for_descriptor(descriptors / kDescriptorName);
  ASSERT_TRUE(d.has_value());
  auto none = curl_api(*d, dir.path(), "GET", "/setup/join");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(json::parse(none.body)["error"]["message"], "no join");
  // Cancelling when there is no join still succeeds, with no content, so a caller need not ask
  // first whether one is running.
  auto cancel = curl_api(*d, dir.path(), "DELETE", "/setup/join");
  EXPECT_EQ(cancel.status, 204);
  EXPECT_EQ(cancel.body, "");

  const std::string fresh = (dir.path() / "Fresh").string();
  // Each row breaks one thing: a blank link counts as missing, a text that is no link is refused
  // for its form, and a well-formed link is refused because it expired one millisecond ago. The
  // folder is the same unused one in all three.
  const std::vector<std::pair<std::string, json>> refused{
      {json{{"pair_link", " "}, {"folder", fresh}}.dump(),
       json{{"fields", json::array({{{"field", "pair_link"}, {"problem", "required"}}})}}},
      {json{{"pair_link", "a photo of a code"}, {"folder", fresh}}.dump(),
       json{{"reason", "not_a_link"}}},
      {join_body(fresh, wall_ms_now() - 1), json{{"reason", "expired"}}},
  };
  for (const auto& [body, details] : refused) {
    SCOPED_TRACE(body);
    auto r = curl_api(*d, dir.path(), "POST", "/setup/join", body);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(json::parse(r.body)["error"]["details"], details);
  }
  // The link is valid for ten more minutes (600,000 ms), so the refusal has to come from the
  // folder, in which the first program made its family.
  auto taken =
      curl_api(*d, dir.path(), "POST", "/setup/join", join_body(photos, wall_ms_now() + 600'000));
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(json::parse(taken.body)["error"]["details"], (json{{"reason", "folder_has_family"}}));
  // The refused requests must not leave a join behind, so the route still answers as it did at the
  // start.
  EXPECT_EQ(curl_api(*d, dir.path(), "GET", "/setup/join").status, 404);
  EXPECT_EQ(host.end_with(SIGTERM), 0);
}

// How often each of `needles` lies in the readable memory of the child
// process `pid`, stopped while it is read: what gcore would write of it,
// read straight from /proc (a core of a sanitized build would also hold
// terabytes of reserved address space).
std::vector<std::size_t> count_in_memory(pid_t pid, const std::vector<std::string>& needles) {
  std::vector<std::size_t> counts(needles.size());
  std::size_t longest = 1;
  // The longest needle sets how far neighbouring pieces must overlap for a match across a boundary
  // to be found whole.
  for (const auto& n : needles) longest = std::max(longest, n.size());
  if (::kill(pid, SIGSTOP) != 0) return counts;
  // SIGSTOP takes effect some time after kill returns. Waiting with WUNTRACED returns once the
  // child has really stopped, so its memory does not change while it is read. This works because
  // `pid` is a child of the test program.
  int status = 0;
  ::waitpid(pid, &status, WUNTRACED);
  struct Region {
    std::uint64_t start = 0, end = 0;
    bool readable = false, excluded = false;
  };
  std::vector<Region> regions;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  for (std::string line; std::getline(smaps, line);) {
    std::uint64_t a = 0, b = 0;
    char perms[5] = {};
    // A mapping starts with a line such as "7f00-7f80 r--p", which fills all three fields. The
    // detail lines below it do not: "Anonymous:" begins with a hex digit but fails at the dash.
    if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %4s", &a, &b, perms) == 3) {
      regions.push_back({a, b, perms[0] == 'r', false});
    } else if (line.starts_with("VmFlags:") && !regions.empty()) {
      // The "dd" flag marks memory that is to be left out of core dumps. A space is added to the
      // line so that the flag is found even when it stands last, and the spaces on both sides keep
      // it from matching inside another word.
      regions.back().excluded = (line + " ").find(" dd ") != std::string::npos;
    }
  }
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  // 32 MiB, so that large regions are read in steps and not in one buffer.
  constexpr std::size_t kPiece = 32u << 20;
  std::vector<char> piece(kPiece + longest);
  for (const auto& r : regions) {
    if (!r.readable || r.excluded || mem < 0) continue;
    // Pieces overlap by one byte less than the longest needle, and a
    // match is counted in the piece where it starts.
    for (std::uint64_t at = r.start; at < r.end; at += kPiece) {
      // With a longest needle of 5 bytes, kPiece + 4 bytes are read. A match starting at the last
      // position of the piece, kPiece - 1, then still lies wholly in the buffer. Near the end of
      // the region the rest of it limits the read.
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(r.end - at, kPiece + longest - 1));
      const auto got = ::pread(mem, piece.data(), want, static_cast<off_t>(at));
      // Some mappings cannot be read through this file even when they are marked readable, so a
      // failed read skips the piece and does not end the count.
      if (got <= 0) continue;
      const std::string_view text(piece.data(), static_cast<std::size_t>(got));
      for (std::size_t i = 0; i < needles.size(); ++i) {
        // The bound on p leaves a match that starts in the overlap to the next piece, where the
        // same bytes come first. Without it such a match would be counted twice.
        for (auto p = text.find(needles[i]); p != std::string_view::npos && p < kPiece;
             p = text.find(needles[i], p + 1)) {
          ++counts[i];
        }
      }
    }
  }
  // The child is resumed after this. A process left stopped would not act on the SIGTERM of
  // end_with, and the wait there would not return.
  if (mem >= 0) ::close(mem);
  ::kill(pid, SIGCONT);
  return counts;
}

// The program started, its descriptor read (none when either failed).
struct Started {
  Started(const fs::path& descriptors, const fs::path& app, const fs::path& err,
          std::vector<std::string> more)
      : host(descriptors, app, err, std::move(more)) {
    if (host.spawned()) d = wait_for_descriptor(descriptors / kDescriptorName);
  }
  // The host comes before the descriptor because the constructor needs it running first, and
  // because the tests unpack the two by position. It is held in place and not copied, since a copy
  // of Host would kill and reap the same child again.
  Host host;
  std::optional<Descriptor> d;
};

// Whether no form of `words` is left in the memory of process `pid`. The
// server zeroes an answer's bytes once its write has ended, which may be
// just after the client has read them: so it is looked at again for a
// while. The last counts go to `counts`.
bool words_gone(pid_t pid, const std::vector<std::string>& forms,
                std::vector<std::size_t>& counts) {
  return qor_testkit::eventually(
      [&] {
        // Each look stops the program, reads its memory and lets it go on, so the server can
        // finish its write between two looks. The counts are overwritten each time, and after a
        // timeout they show which form was still there and how often.
        counts = count_in_memory(pid, forms);
        return std::all_of(counts.begin(), counts.end(), [](std::size_t n) { return n == 0; });
      },
      std::chrono::seconds(60));
}

// The forms recovery words take in the program: the phrase as typed, and
// the words as a JSON list carries them.
std::vector<std::string> phrase_forms(const nlohmann::json& words) {
  // For the words ab and cd the forms are: ab cd, and "ab","cd" with its quotes. The brackets of
  // the list are cut off so that the words are also found where the surrounding text differs.
  std::string phrase;
  for (const auto& w : words) phrase += (phrase.empty() ? "" : " ") + w.get<std::string>();
  auto listed = words.dump();
  return {phrase, listed.substr(1, listed.size() - 2)};
}

// The whole road of a family's words through the program: made by a create
// whose page went away, shown, saved,
// the family back after a restart, the words replaced, and the family
// restored from a copy of its folder on another computer. After each, no
// copy of the words is left in the program's memory.
TEST_F(HeadlessFixture, TheRecoveryWordsLeaveNoCopyInTheProgramsMemory) {
  using nlohmann::json;
  const fs::path photos = dir.path() / "Photos";
  fs::create_directories(photos / "Anna");
  qor_testkit::write_file(photos / "Anna" / "beach.jpg", "not really a photo");
  const std::string port = free_udp_port();
  ASSERT_FALSE(port.empty());
  const std::vector<std::string> local = {"--node-bind", "127.0.0.1", "--node-port", port};
  std::vector<std::size_t> counts;
  // The line breaks on both sides make this match one whole header line and not a part of a longer
  // one.
  const std::string no_store = "\r\nCache-Control: no-store\r\n";

  json first_words;
  {
    Started started(descriptors, app, err, local);
    ASSERT_TRUE(started.d.has_value());
    auto& [host, d] = started;
    // A create whose page went away before the answer still makes the
    // family.
    ASSERT_TRUE(post_and_hang_up(
        *d, "/setup/create",
        json{{"family_name", "The Smiths"}, {"your_name", "Anna"}, {"folder", photos.string()}}
            .dump()));
    ASSERT_TRUE(setup_comes_to(*d, dir.path(), "family_created", true)) << app_log(app);
    auto shown = curl_api(*d, dir.path(), "GET", "/setup/recovery-words");
    ASSERT_EQ(shown.status, 200) << shown.body;
    // Reading the words must not use them up: until they are confirmed as saved, a second request
    // gives the same answer.
    auto again = curl_api(*d, dir.path(), "GET", "/setup/recovery-words");
    EXPECT_EQ(again.body, shown.body);
    EXPECT_NE(shown.head.find(no_store), std::string::npos) << shown.head;
    EXPECT_NE(again.head.find(no_store), std::string::npos) << again.head;
    first_words = json::parse(shown.body)["words"];
    ASSERT_EQ(first_words.size(), 12u) << shown.body;
    EXPECT_TRUE(words_gone(host.pid(), phrase_forms(first_words), counts))
        << ::testing::PrintToString(counts);
    EXPECT_EQ(curl_api(*d, dir.path(), "POST", "/setup/recovery-words/saved", "{}").status, 200);
    EXPECT_EQ(host.end_with(SIGTERM), 0);
  }

  json new_words;
  {
    fs::remove(descriptors / kDescriptorName);
    Started started(descriptors, app, err, local);
    ASSERT_TRUE(started.d.has_value());
    auto& [host, d] = started;
    // The family is back, its words saved.
    ASSERT_TRUE(setup_comes_to(*d, dir.path(), "step", "done")) << app_log(app);
    // Once saved, the words are gone for good as far as this route goes, and that outlasts the
    // restart.
    EXPECT_EQ(curl_api(*d, dir.path(), "GET", "/setup/recovery-words").status, 410);

    auto replaced = curl_api(*d, dir.path(), "POST", "/settings/recovery-key/replace",
                             json{{"recovery_words", first_words}}.dump());
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    auto key = curl_api(*d, dir.path(), "GET", "/settings/recovery-key");
    // The new words count as not saved although the old ones were, which is why the route that
    // answered 410 above shows words again.
    EXPECT_EQ(json::parse(key.body)["state"], "not_saved") << key.body;
    EXPECT_NE(key.head.find(no_store), std::string::npos) << key.head;
    auto shown = curl_api(*d, dir.path(), "GET", "/setup/recovery-words");
    ASSERT_EQ(shown.status, 200) << shown.body;
    new_words = json::parse(shown.body)["words"];
    EXPECT_NE(new_words, first_words);
    // Both sets are looked for: the old words came in with the request body, and the new ones went
    // out with the answer.
    EXPECT_TRUE(words_gone(host.pid(), phrase_forms(first_words), counts))
        << ::testing::PrintToString(counts);
    EXPECT_TRUE(words_gone(host.pid(), phrase_forms(new_words), counts))
        << ::testing::PrintToString(counts);
    EXPECT_EQ(host.end_with(SIGTERM), 0);
  }

  // Another computer restores the family from a copy of its folder.
  const fs::path copy = dir.path() / "Copied Photos";
  // Copied between two runs, while no program has files open in the folder.
  fs::copy(photos, copy, fs::copy_options::recursive);
  const std::string other_port = free_udp_port();
  ASSERT_FALSE(other_port.empty());
  fs::remove(descriptors / kDescriptorName);
  // This run has its own app folder, so it knows nothing of the family except what the copied
  // folder and the words give it.
  Started started(descriptors, dir.path() / "other-app", err,
                  {"--node-bind", "127.0.0.1", "--node-port", other_port});
  ASSERT_TRUE(started.d.has_value());
  auto& [other, d] = started;
  auto restored = curl_api(*d, dir.path(), "POST", "/setup/restore",
                           json{{"removal_reason", "sold_or_replaced"},
                                {"folder", copy.string()},
                                {"recovery_words", new_words}}
                               .dump());
  // 202 means that the restore goes on as a job after the answer. The words are looked for while
  // the program is still running.
  ASSERT_EQ(restored.status, 202) << restored.body;
  const auto job = json::parse(restored.body)["job"];
  EXPECT_EQ(job["kind"], "restore");
  EXPECT_EQ(job["done"], 1);
  EXPECT_TRUE(words_gone(other.pid(), phrase_forms(new_words), counts))
      << ::testing::PrintToString(counts);
  EXPECT_EQ(other.end_with(SIGTERM), 0);
}

// A folder on a read-only mount: the program runs in a mount namespace of
// its own where a read-only tmpfs lies over the folder's parent, so that
// nothing is left mounted when it ends, however it ends.
TEST_F(HeadlessFixture, AJoinIntoAFolderOnAReadOnlyMountIsRefused) {
  using nlohmann::json;
  // unshare replaces itself with the command it is given, and private propagation keeps mounts
  // made inside from reaching the rest of the system.
  const std::vector<std::string> own_mounts = {"/usr/bin/unshare", "--mount", "--propagation",
                                               "private"};
  std::string probe;
  for (const auto& a : own_mounts) probe += a + " ";
  // A trial mount in a namespace of its own, which vanishes with the command. It shows whether the
  // needed rights are there before the test depends on them.
  if (qor_testkit::run_command(probe + "/bin/mount -t tmpfs -o ro tmpfs /mnt").status != 0) {
    GTEST_SKIP() << "needs root to mount in a namespace of its own (unshare, mount)";
  }
  const fs::path read_only = dir.path() / "read-only";
  fs::create_directories(read_only);
  auto through = own_mounts;
  // The shell takes the word after its script as $0, here the folder to cover, and the rest as
  // "$@", here the program and its options. exec puts the program in the shell's place, so the pid
  // that Host signals is the program's own. If the mount fails, the program is not started.
  for (std::string a :
       {std::string("--"), std::string("/bin/sh"), std::string("-c"),
        std::string(R"(/bin/mount -t tmpfs -o ro tmpfs "$0" && exec "$@")"), read_only.string()}) {
    through.push_back(std::move(a));
  }
  const std::string port = free_udp_port();
  ASSERT_FALSE(port.empty());
  Host host(descriptors, app, err, {"--node-bind", "127.0.0.1", "--node-port", port}, through);
  ASSERT_TRUE(host.spawned());
  const auto d = wait_for_descriptor(descriptors / kDescriptorName);
  ASSERT_TRUE(d.has_value()) << qor_testkit::read_file(err);
  // The link is valid and the folder does not exist yet, so what stops the join is that "Photos"
  // cannot be made on the read-only mount.
  auto refused = curl_api(*d, dir.path(), "POST", "/setup/join",
                          join_body(read_only / "Photos", wall_ms_now() + 600'000));
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(json::parse(refused.body)["error"]["details"],
            (json{{"fields", json::array({{{"field", "folder"}, {"problem", "not_writable"}}})}}))
      << refused.body;
  EXPECT_EQ(curl_api(*d, dir.path(), "GET", "/setup/join").status, 404);
  EXPECT_EQ(host.end_with(SIGTERM), 0);
  // Outside the program's namespace the folder was never covered.
  EXPECT_EQ(::access(read_only.c_str(), W_OK), 0);
}

TEST_F(HeadlessFixture, BadOptionsExitTwo) {
  const auto r =
      qor_testkit::run_command(std::string(qor_testing::path("QOR_HEADLESS_BIN")) + " --app-data");
  // Bad options have an exit status of their own, and the expected text has the usage line
  // directly after the error. The option here lacks its value, and that is reported before the
  // missing --descriptor-dir.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Quorrel: --app-data needs a folder\nQuorrel: usage: qor-engine-headless"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace qor_engine::headless
