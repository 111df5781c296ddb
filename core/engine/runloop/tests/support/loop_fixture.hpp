#pragma once
// A run loop on a real runtime and a real loopback listener, with the
// scripted engine state and a clock the test moves, and a raw HTTP client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/api/events/bus.hpp"
#include "qor/async/runtime.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/engine/runloop/running_engine.hpp"
#include "qor/engine/scripted/stand_in.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/threads.hpp"

namespace qor_engine::testing {

// A plain TCP connection to the listener that never hangs a test.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view raw) {
    return ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL) == ssize_t(raw.size());
  }
  // The status and body of the next answer; status 0 when the server
  // closed first. A body is read by its Content-Length.
  std::pair<int, std::string> answer() {
    while (got_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return {0, {}};
    }
    const auto end = got_.find("\r\n\r\n");
    const std::string head = got_.substr(0, end);
    got_.erase(0, end + 4);
    std::size_t length = 0;
    if (auto p = head.find("Content-Length: "); p != std::string::npos)
      length = std::stoul(head.substr(p + 16));
    while (got_.size() < length) {
      if (!fill()) return {0, {}};
    }
    std::string body = got_.substr(0, length);
    got_.erase(0, length);
    return {std::stoi(head.substr(9, 3)), body};
  }
  int status() { return answer().first; }
  // Whether the server closes the connection, reading past whatever it
  // still sends (waits up to 10 s for each read).
  bool closed() {
    char buf[4096];
    for (;;) {
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) continue;
      return n == 0 || errno == ECONNRESET;
    }
  }

 private:
  bool fill() {
    char buf[4096];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

inline std::string ticket_request(std::uint16_t port, std::string_view token) {
  std::string r = "POST /api/v1/events/ticket HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nContent-Length: 0\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + std::string(token) + "\r\n";
  return r + "\r\n";
}

struct LoopFixture : ::testing::Test {
  qor_async::Runtime runtime{{.workers = 2}};
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  std::shared_ptr<StandInState> state = std::make_shared<StandInState>();
  qor_testkit::LogCapture& logs = qor_testkit::LogCapture::get();
  std::optional<StopSender> stop;
  qor_async::JoinHandle<RunResult> task;
  std::uint16_t port = 0;
  std::string token;

  void SetUp() override { logs.clear(); }
  void TearDown() override {
    stop.reset();
    // Whatever a test left waiting on the test clock gets its time.
    qor_testkit::eventually([&] {
      clock->advance(std::chrono::seconds(1));
      return !task.valid() || task.is_finished();
    });
    runtime.shutdown(std::chrono::seconds(5));
  }

  void start(StartOptions options = {}) {
    auto iface = qor_api::interface::LocalInterface::open(runtime.executor());
    ASSERT_TRUE(iface.has_value());
    RunningEngine engine(std::move(options), clock, std::move(*iface), state,
                         std::make_shared<qor_api::events::EventBus>(clock));
    port = engine.interface().port();
    token = std::string(engine.interface().secrets()->api.expose());
    auto [tx, rx] = qor_async::oneshot::channel<std::monostate>();
    stop.emplace(std::move(tx));
    task = runtime.spawn(std::move(engine).run_until(std::move(rx)));
  }

  void send_stop() { (void)stop->send(std::monostate{}); }

  bool ended() {
    return qor_testkit::eventually([&] { return task.is_finished(); }, std::chrono::seconds(20));
  }

  // Moves the clock in small steps until `done`, for waits whose timer may
  // not be armed yet when the test moves on.
  static constexpr std::chrono::milliseconds kStep{50};
  template <class Pred>
  bool advance_until(Pred done, std::chrono::milliseconds step = kStep) {
    return qor_testkit::eventually([&] {
      if (done()) return true;
      clock->advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return done();
    });
  }

  bool logged(std::string_view message) { return !logs.with_message(message).empty(); }

  std::ptrdiff_t at(std::string_view call) {
    const auto calls = state->calls();
    const auto it = std::find(calls.begin(), calls.end(), call);
    return it == calls.end() ? -1 : it - calls.begin();
  }
};

}  // namespace qor_engine::testing
