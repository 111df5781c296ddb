// The request log of a real server on 127.0.0.1 written to real log files
// in a fresh folder: every line of a run arrives in order, a stop writes
// what is held, the writer writes a batch once its wait has passed on the
// manual clock, and a full buffer is written by the request that fills it.
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "qor/api/http/server.hpp"
#include "qor/api/request_log/request_log.hpp"
#include "qor/applog/files.hpp"
#include "qor/applog/line.hpp"
#include "qor/applog/start.hpp"
#include "qor/async/runtime.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/testkit/threads.hpp"

namespace qor_api::request_log {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

// The served request log, its lines going to a file sink of its own (as the
// engine's go to the process's one through `write_to_app_log`).
class LoggedServer {
 public:
  explicit LoggedServer(qor_applog::HeldOptions held)
      : clock_(qor_clock::ManualClock::shared()),
        sink_(std::make_unique<qor_applog::FileSink>(
            qor_applog::LogFiles::with_room(dir_.path() / "logs", clock_,
                                            qor_applog::kDefaultBudget),
            held)) {
    tcp::acceptor acceptor(rt_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor.local_endpoint().port();
    auto* sink = sink_.get();
    Writer writer = [sink](Level level, std::string_view text) {
      sink->write_later({level == Level::warn ? qor_applog::Level::Warn : qor_applog::Level::Info,
                         "qor_api::request_log",
                         text,
                         {}});
    };
    http::Handler ok = [](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::json(R"({"state":"disabled"})");
    };
    auto handler = log({.clock = clock_, .writer = writer}, ok);
    task_ = rt_.spawn(http::serve(std::move(acceptor), handler, {.clock = clock_}, stop_));
  }
  ~LoggedServer() { stop(); }

  std::uint16_t port() const { return port_; }
  const std::shared_ptr<qor_clock::ManualClock>& clock() const { return clock_; }

  // Stops the server, then the log as the engine's quit does.
  void stop() {
    if (!sink_) return;
    stop_.request();
    task_.wait_blocking();
    sink_.reset();
  }

  // The request log's lines on disk, without their time and level.
  std::vector<std::string> lines() const {
    const auto file =
        dir_.path() / "logs" /
        qor_applog::log_file_name(
            static_cast<std::int64_t>(clock_->wall_ms() / qor_applog::kMsPerDay), true);
    std::vector<std::string> out;
    if (!fs::exists(file)) return out;
    const std::string text = qor_testkit::read_file(file);
    const std::string_view mark = "qor_api::request_log: ";
    for (std::size_t at = 0; at < text.size();) {
      auto end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + at, end - at);
      if (auto m = line.find(mark); m != std::string_view::npos) {
        out.emplace_back(line.substr(m + mark.size()));
      }
      at = end + 1;
    }
    return out;
  }

 private:
  qor_testkit::TempDir dir_;
  std::shared_ptr<qor_clock::ManualClock> clock_;
  std::unique_ptr<qor_applog::FileSink> sink_;
  qor_async::Runtime rt_{{.workers = 2}};
  std::uint16_t port_ = 0;
  http::Shutdown stop_;
  qor_async::JoinHandle<void> task_;
};

// Keep-alive requests on one connection, each answer read before the next
// request is sent.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(std::uint16_t port) : sock_(ctx_) {
    sock_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    timeval tv{10, 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // The answer's status; 0 when none came.
  int get(const std::string& path) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(req), ec);
    if (ec) return 0;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    const auto cl = buf_.find("Content-Length: ");
    const std::size_t length = std::stoul(buf_.substr(cl + 16));
    while (buf_.size() < end + 4 + length) {
      if (!fill()) return 0;
    }
    const int status = std::stoi(buf_.substr(9, 3));
    buf_.erase(0, end + 4 + length);
    return status;
  }

 private:
  bool fill() {
    char tmp[4096];
    const auto n = ::recv(sock_.native_handle(), tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  asio::io_context ctx_;
  tcp::socket sock_;
  std::string buf_;
};

std::string path_of(int i) { return "/api/v1/t" + std::to_string(i); }
std::string line_of(int i) { return "GET api/v1/t" + std::to_string(i) + " 200 0ms"; }

std::vector<std::string> lines_of(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(line_of(i));
  return out;
}

TEST(RequestLogFiles, EveryLineOfARunArrivesInOrderAndTheStopWritesThem) {
  constexpr int kRequests = 300;
  LoggedServer s({.every = 100ms, .capacity = 1 << 20});
  {
    KeepAliveClient a(s.port()), b(s.port());
    for (int i = 0; i < kRequests; ++i) ASSERT_EQ((i % 2 ? b : a).get(path_of(i)), 200) << i;
  }
  // Held: no request waited for a file write, and the clock never moved.
  EXPECT_TRUE(s.lines().empty());
  s.stop();
  EXPECT_EQ(s.lines(), lines_of(0, kRequests));
}

TEST(RequestLogFiles, TheWriterWritesABatchOnceItsWaitHasPassed) {
  LoggedServer s({.every = 100ms, .capacity = 1 << 20});
  KeepAliveClient c(s.port());
  for (int i = 0; i < 5; ++i) ASSERT_EQ(c.get(path_of(i)), 200);
  // The writer waits on the manual clock for the batch's 100 ms.
  ASSERT_TRUE(qor_testkit::eventually([&] { return s.clock()->sleepers() >= 1; }));
  EXPECT_TRUE(s.lines().empty());
  s.clock()->advance(100ms);
  ASSERT_TRUE(qor_testkit::eventually([&] { return s.lines().size() == 5; }));
  EXPECT_EQ(s.lines(), lines_of(0, 5));
  // The server goes on; the next lines make a batch of their own.
  for (int i = 5; i < 8; ++i) ASSERT_EQ(c.get(path_of(i)), 200);
  s.stop();
  EXPECT_EQ(s.lines(), lines_of(0, 8));
}

TEST(RequestLogFiles, AFullBufferIsWrittenByTheRequestThatFillsIt) {
  constexpr int kRequests = 200;
  // About twenty lines fill it; the clock never moves.
  constexpr std::size_t kCapacity = 1500;
  LoggedServer s({.every = 100ms, .capacity = kCapacity});
  KeepAliveClient c(s.port());
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(c.get(path_of(i)), 200) << i;
  // Each answer leaves after its line was held, so every line but the few
  // of the buffer not yet full is on disk, in order, none dropped.
  const auto written = s.lines();
  const auto longest =
      qor_applog::format_line(
          {qor_applog::Level::Info, "qor_api::request_log", line_of(kRequests), {}},
          s.clock()->wall_ms())
          .size();
  ASSERT_LE(written.size(), static_cast<std::size_t>(kRequests));
  EXPECT_LE(kRequests - written.size(), kCapacity / longest);
  EXPECT_EQ(written, lines_of(0, static_cast<int>(written.size())));
  s.stop();
  EXPECT_EQ(s.lines(), lines_of(0, kRequests));
}

}  // namespace
}  // namespace qor_api::request_log
