// The served API against another program of the same computer: bodies
// that never end, huge bodies after a refusal, and more idle connections
// than a desktop session lets the process hold files.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "api_fixture.hpp"

namespace qor_api::testing {
namespace {

using namespace std::chrono_literals;

// Waits (in real time, a bounded while) until the API's handlers have been
// entered `n` times: the request's deadline is then set.
bool handled(Api& api, int n) {
  for (int i = 0; i < 500 && api.handled() < n; ++i) std::this_thread::sleep_for(10ms);
  return api.handled() >= n;
}

TEST(Hostile, ADrippedBodyEndsAtTheRequestsOneDeadline) {
  struct Case {
    std::string name;
    bool token;
  };
  for (const auto& k : std::vector<Case>{{"with the token", true}, {"without a token", false}}) {
    auto clock = qor_clock::ManualClock::shared();
    Api api(clock);
    Client c(api.port());
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Length", "1000"}};
    if (!k.token) headers.emplace_back("Authorization", "");
    ASSERT_TRUE(c.send(api.request("POST", "/api/v1/echo", headers) + "a")) << k.name;
    if (k.token) {
      ASSERT_TRUE(handled(api, 1)) << k.name;
    } else {
      // Refused at once; what follows is read only to be dropped.
      auto r = c.read();
      ASSERT_TRUE(r) << k.name;
      EXPECT_EQ(r->status, 401) << k.name;
      EXPECT_EQ(r->header("Connection"), "close") << k.name;
      // Its sending side is shut at once, the deadline set before.
      EXPECT_TRUE(c.closed()) << k.name;
    }
    // A byte every 10 s keeps every single read short of any limit.
    for (const char* drip : {"b", "c"}) {
      clock->advance(10s);
      ASSERT_TRUE(c.send(drip)) << k.name;
    }
    clock->advance(9s);
    if (k.token) {
      EXPECT_FALSE(c.closed(100)) << k.name;
    } else {
      EXPECT_FALSE(c.sending_fails(100)) << k.name;
    }
    clock->advance(2s);
    if (k.token) {
      EXPECT_TRUE(c.closed()) << k.name;
    } else {
      EXPECT_TRUE(c.sending_fails()) << k.name;
    }
  }
}

TEST(Hostile, AHugeRefusedBodyIsNotRead) {
  auto clock = qor_clock::ManualClock::shared();
  Api api(clock);
  struct Case {
    std::string name, target;
    bool token;
    int status;
  };
  std::vector<Case> cases{
      {"no token", "/api/v1/echo", false, 401},
      {"over the route's limit", "/api/v1/photos/lookup", true, 413},
  };
  for (const auto& k : cases) {
    Client c(api.port());
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Length", "1000000000"}};
    if (!k.token) headers.emplace_back("Authorization", "");
    auto r = c.exchange(api.request("POST", k.target, headers));
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name;
    EXPECT_EQ(r->header("Connection"), "close") << k.name;
    // Closed without waiting for the body (the clock never moves here).
    EXPECT_TRUE(c.closed()) << k.name;
    EXPECT_TRUE(c.sending_fails()) << k.name;
  }
  Client steady(api.port());
  auto r = steady.exchange(api.request("GET", "/api/v1/photos/abc"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close_end(int i) {
    ::close(fds[i]);
    fds[i] = -1;
  }
};

TEST(Hostile, IdleConnectionsOfAnotherProgramLeaveTheTokenRequestServed) {
  constexpr int kIdle = 1100;
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < kIdle + 200) GTEST_SKIP() << "this process may not open enough files";
  if (mine.rlim_cur < kIdle + 200) {
    mine.rlim_cur = mine.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  }

  // The engine's side, in a process held to the 1024 files of a desktop
  // session, on a clock that never moves: no time-out helps it.
  Pipe up, down;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    up.close_end(0);
    down.close_end(1);
    rlimit lim{1024, 1024};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(2);
    // Never destroyed: the process ends with `_exit` below.
    auto* api = new Api(qor_clock::ManualClock::shared());
    std::string hello = std::to_string(api->port()) + " " + api->token() + "\n";
    if (::write(up.fds[1], hello.data(), hello.size()) != static_cast<ssize_t>(hello.size()))
      ::_exit(3);
    char b;
    while (::read(down.fds[0], &b, 1) > 0) {
    }
    ::_exit(0);
  }
  up.close_end(1);
  down.close_end(0);

  std::string hello;
  char ch;
  while (::read(up.fds[0], &ch, 1) == 1 && ch != '\n') hello += ch;
  auto space = hello.find(' ');
  ASSERT_NE(space, std::string::npos) << hello;
  auto port = static_cast<std::uint16_t>(std::stoi(hello.substr(0, space)));
  std::string token = hello.substr(space + 1);

  std::vector<int> idle;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kIdle; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << i;
  }

  // The engine's clock never moves, so a page held back behind the idle
  // connections would never be answered; the long read limit only leaves
  // room for a machine busy with other tests to accept and close 1,100.
  Client page(port, 120);
  std::string host = "127.0.0.1:" + std::to_string(port);
  auto r = page.exchange("GET /api/v1/photos/abc HTTP/1.1\r\nHost: " + host +
                         "\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The page's connection is kept, for more requests than one.
  auto again = page.exchange("GET /api/v1/photos/def HTTP/1.1\r\nHost: " + host +
                             "\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);

  for (int fd : idle) ::close(fd);
  down.close_end(1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Hostile, TheSoftFileLimitIsRaisedToTheHardOne) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max <= 64) ::_exit(2);
    lim.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(3);
    if (!http::raise_file_limit()) ::_exit(4);
    rlimit after{};
    if (::getrlimit(RLIMIT_NOFILE, &after) != 0) ::_exit(5);
    ::_exit(after.rlim_cur == lim.rlim_max ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace qor_api::testing
