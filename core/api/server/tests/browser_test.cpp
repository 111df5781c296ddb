// A real browser on the event socket: headless Chromium loads a page from
// an origin, takes a ticket with fetch and the Bearer token, opens the
// WebSocket and reports what it saw to the page's own server.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include "events_api.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"

extern char** environ;

namespace qor_api::testing {
namespace {

using nlohmann::json;

// Serves one page at "/" and takes the page's report at POST "/result".
class PageServer {
 public:
  PageServer() : acceptor_(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(ctx_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  void set_html(std::string html) {
    std::lock_guard lock(mu_);
    html_ = std::move(html);
  }
  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::optional<std::string> wait_result(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return result_.has_value(); })) return std::nullopt;
    return result_;
  }

 private:
  void serve() {
    while (!stopping_) {
      tcp::socket s(ctx_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) continue;
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      auto end = head.find("\r\n\r\n") + 4;
      std::string body = head.substr(end);
      head.resize(end);
      std::string answer =
          "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      if (head.starts_with("GET / ")) {
        std::lock_guard lock(mu_);
        answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
            std::to_string(html_.size()) + "\r\n\r\n" + html_;
      } else if (head.starts_with("POST /result ")) {
        auto at = head.find("Content-Length: ");
        std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        if (body.size() < length) {
          std::string rest(length - body.size(), '\0');
          asio::read(s, asio::buffer(rest), ec);
          body += rest;
        }
        {
          std::lock_guard lock(mu_);
          result_ = body.substr(0, length);
        }
        cv_.notify_all();
        answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      }
      asio::write(s, asio::buffer(answer), ec);
    }
  }

  std::string html_;
  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> result_;
};

// Chromium in its own process group, ended with the group at the end.
class Browser {
 public:
  explicit Browser(const std::string& url) {
    std::vector<std::string> args = {"/usr/bin/chromium",
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile_.path().string(),
                                     url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, argv[0], nullptr, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~Browser() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  qor_testkit::TempDir profile_;
  pid_t pid_ = -1;
};

// Messages the page waits for: the hello and this many events.
constexpr int kPageEvents = 100;

// The page: a ticket (unless one is given), the socket, and a report of
// the first two messages and every number seen, or of the refusal.
std::string page(std::uint16_t api_port, const std::string& token,
                 const std::string& given_ticket) {
  return R"(<!doctype html><html><body><script>
const api = "http://127.0.0.1:)" +
         std::to_string(api_port) + R"(/api/v1";
const report = (r) => fetch("/result", {method: "POST", body: JSON.stringify(r)});
(async () => {
  let ticket = ")" +
         given_ticket + R"(";
  let fetched = "none";
  try {
    const res = await fetch(api + "/events/ticket", {method: "POST", headers: {"Authorization": "Bearer )" +
         token + R"("}});
    fetched = res.status;
    if (!ticket) ticket = (await res.json()).ticket;
  } catch (e) { fetched = "failed"; }
  const got = [];
  const ws = new WebSocket(api.replace("http:", "ws:") + "/events?ticket=" + ticket);
  const want = 1 + )" +
         std::to_string(kPageEvents) + R"(;
  ws.onmessage = (m) => {
    got.push(JSON.parse(m.data));
    if (got.length == want) { report({fetched, got: got.slice(0, 2), seqs: got.map((g) => g.seq)}); ws.close(); }
  };
  ws.onclose = (e) => { if (got.length < want) report({fetched, got, closed: e.code}); };
})();
</script></body></html>)";
}

TEST(Browser, ChromiumOpensTheEventSocketFromTheAllowedOriginOnly) {
  if (!qor_testkit::have_tool("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  PageServer allowed;
  PageServer foreign;
  EventsApi api({.allowed_origin = allowed.origin()});
  std::string token(api.secrets_->api.expose());
  allowed.set_html(page(api.port_, token, ""));
  // The foreign page gets a valid ticket handed to it: only its origin is
  // wrong.
  foreign.set_html(page(api.port_, token, api.bus_->issue_ticket().value()));

  std::atomic<bool> done{false};
  const std::size_t listening = api.bus_->subscribers();
  std::thread publisher([&] {
    // The page connects when it will: once its socket listens, exactly the
    // events it waits for, in bursts that reach it as many frames in one
    // write. No more than the bus holds, so that a page stalled by a busy
    // machine still misses none.
    while (!done && api.bus_->subscribers() <= listening) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int sent = 0; !done && sent < kPageEvents; sent += 20) {
      api.publish_burst(20);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  static_assert(kPageEvents % 20 == 0 && kPageEvents < qor_api::events::kBusCapacity);
  std::optional<std::string> good, bad;
  {
    Browser b("http://127.0.0.1:" + std::to_string(allowed.port()) + "/");
    good = allowed.wait_result(std::chrono::seconds(60));
  }
  {
    Browser b("http://127.0.0.1:" + std::to_string(foreign.port()) + "/");
    bad = foreign.wait_result(std::chrono::seconds(60));
  }
  done = true;
  publisher.join();

  ASSERT_TRUE(good) << "the page reported nothing";
  auto g = json::parse(*good);
  EXPECT_EQ(g["fetched"], 200) << *good;
  ASSERT_EQ(g["got"].size(), 2u) << *good;
  EXPECT_EQ(g["got"][0]["type"], "hello");
  EXPECT_EQ(g["got"][0]["seq"], 0);
  EXPECT_EQ(g["got"][0]["at_ms"], 0);
  EXPECT_EQ(g["got"][1]["type"], "photos.changed");
  EXPECT_EQ(g["got"][1]["seq"], 1);
  // Every event of the bursts, each its own message, in order.
  ASSERT_EQ(g["seqs"].size(), static_cast<std::size_t>(kPageEvents + 1)) << *good;
  for (int n = 0; n <= kPageEvents; ++n) EXPECT_EQ(g["seqs"][n], n) << *good;

  ASSERT_TRUE(bad) << "the foreign page reported nothing";
  auto f = json::parse(*bad);
  EXPECT_EQ(f["got"].size(), 0u) << *bad;
  EXPECT_EQ(f["closed"], 1006) << *bad;  // the browser's word for a refused handshake
  EXPECT_NE(f["fetched"], 200) << *bad;
}

}  // namespace
}  // namespace qor_api::testing
