// Files streamed by the real HTTP server on 127.0.0.1 to a raw client:
// pieces as the client takes them, files that shrink mid-body, clients
// that stop reading or go away.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "loopback.hpp"
#include "qor/api/http/server.hpp"
#include "qor/api/ranges/file_body.hpp"
#include "qor/async/runtime.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_api::ranges {
namespace {

using tcp = asio::ip::tcp;

// What the server asked of a body, seen at its seam.
struct Seen {
  // Atomic because the server's threads write it while the test thread polls it.
  std::atomic<int> pieces{0};
  std::atomic<std::uint64_t> largest{0};
  std::atomic<bool> dropped{false};
  // Guards sizes, which a vector needs since it is filled on a server thread and compared on the
  // test thread.
  std::mutex mu;
  std::vector<std::size_t> sizes;
};

// Passes every call on to the wrapped stream and records it in Seen, which is shared so that it
// outlives the body the server destroys.
class Counted final : public http::BodyStream {
 public:
  Counted(std::shared_ptr<http::BodyStream> inner, std::shared_ptr<Seen> seen,
          std::function<void(int)> after = nullptr)
      : inner_(std::move(inner)), seen_(std::move(seen)), after_(std::move(after)) {}
  // Runs when the last reference to the body goes, which is how the tests learn that the server
  // let go of it.
  ~Counted() override { seen_->dropped = true; }
  std::uint64_t size() const override { return inner_->size(); }
  asio::awaitable<std::string> next() override {
    auto piece = co_await inner_->next();
    {
      // The lock covers only the push, so it is released before the hook below runs.
      std::lock_guard lock(seen_->mu);
      seen_->sizes.push_back(piece.size());
    }
    // The count starts at 1, and the hook runs after the piece was read but before the server gets
    // it. A hook can therefore change the file between two reads.
    const int n = ++seen_->pieces;
    if (after_) after_(n);
    co_return piece;
  }

 private:
  std::shared_ptr<http::BodyStream> inner_;
  std::shared_ptr<Seen> seen_;
  std::function<void(int)> after_;
};

// A server whose one route answers with what `make` gives.
class Served {
 public:
  using Make = std::function<http::Response()>;
  explicit Served(Make make) {
    tcp::acceptor acceptor(rt_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Port 0 lets the system choose a free port; it must be read here, before the acceptor is
    // moved into the server.
    port_ = acceptor.local_endpoint().port();
    // make runs anew for each request, so each answer gets its own descriptor and stream.
    http::Handler h = [make = std::move(make)](http::Request&) -> asio::awaitable<http::Response> {
      co_return make();
    };
    task_ = rt_.spawn(http::serve(std::move(acceptor), std::move(h), {}, stop_));
  }
  // The stop request comes first, since the wait for the serving task would otherwise not end; the
  // runtime is shut down only after that task is done.
  ~Served() {
    stop_.request();
    if (task_.valid()) task_.wait_blocking();
    rt_.shutdown(std::chrono::seconds(5));
  }

  // A connected socket with the request sent; `rcvbuf` keeps the kernel
  // from taking much on a client's behalf.
  int send(std::string_view method, int rcvbuf = 0) {
    return testing::send_request(port_, std::string(method) + " /f HTTP/1.1\r\nHost: x\r\n\r\n",
                                 rcvbuf);
  }

 private:
  // Declared first and so destroyed last, after the join handle and the stop signal.
  qor_async::Runtime rt_{{.workers = 2}};
  std::uint16_t port_ = 0;
  http::Shutdown stop_;
  qor_async::JoinHandle<void> task_;
};

// Everything until the server closes or `want` bytes came; whether it
// closed.
std::pair<std::string, bool> read_all(int fd, std::size_t want) {
  std::string out;
  char buf[65536];
  while (out.size() < want) {
    const auto n = ::read(fd, buf, sizeof buf);
    // An error counts as closed too, not only a clean end of stream.
    if (n <= 0) return {out, true};
    out.append(buf, static_cast<std::size_t>(n));
  }
  return {out, false};
}

// Needs a raw answer that already holds the blank line ending the head.
std::string head_of(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 4); }

int open_read(const std::filesystem::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }

TEST(FileBody, ARangeLeavesInPiecesAndTheConnectionStays) {
  qor_testkit::TempDir dir("media-stream");
  const auto file = dir.path() / "a.mov";
  std::string bytes(3 * 1024 * 1024, '\0');
  // The pattern repeats every 251 bytes, so a body that starts at the wrong offset would not
  // match: position 100 holds 700 % 251 = 198.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  qor_testkit::write_file(file, bytes);
  auto seen = std::make_shared<Seen>();
  constexpr std::uint64_t kStart = 100, kLen = 1024 * 1024;
  // The lambda captures locals by reference; s is declared after them and so is destroyed first.
  Served s([&] {
    http::Response r;
    r.status = 206;
    r.headers.add("Content-Length", "junk");  // where it stands; the value is the server's
    r.headers.add("Content-Type", "video/quicktime");
    const int fd = open_read(file);
    ::lseek(fd, static_cast<off_t>(kStart), SEEK_SET);
    r.stream = std::make_shared<Counted>(file_body(fd, kStart, kLen), seen);
    return r;
  });
  const int fd = s.send("GET");
  const std::string want_head =
      "HTTP/1.1 206 Partial Content\r\nContent-Length: 1048576\r\n"
      "Content-Type: video/quicktime\r\n\r\n";
  // Asking for exactly head plus body lets the read return at the last byte, without waiting for a
  // close that should not come.
  auto [raw, closed] = read_all(fd, want_head.size() + kLen);
  EXPECT_FALSE(closed);
  EXPECT_EQ(head_of(raw), want_head);
  EXPECT_EQ(raw.substr(want_head.size()), bytes.substr(kStart, kLen));
  {
    std::lock_guard lock(seen->mu);
    // Four full pieces make up the 1048576 bytes, 262144 each, and no further call was made for an
    // empty one.
    EXPECT_EQ(seen->sizes, (std::vector<std::size_t>(4, kPieceSize)));
  }
  // The same connection answers again; the first body has let its file go.
  const std::string again = "HEAD /f HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, again.data(), again.size()), static_cast<ssize_t>(again.size()));
  auto [raw2, closed2] = read_all(fd, want_head.size());
  EXPECT_EQ(raw2, want_head);
  EXPECT_TRUE(seen->dropped);
  ::close(fd);
}

// The first piece of 262144 bytes is read before the cut to 307200, so 45056 more can follow. The
// promised length has already gone out by then, and only closing the connection can tell the
// client that the body is incomplete.
TEST(FileBody, AFileCutShortMidBodyEndsItAndClosesTheConnection) {
  qor_testkit::TempDir dir("media-stream");
  const auto file = dir.path() / "a.mp4";
  qor_testkit::write_file(file, std::string(1024 * 1024, 'x'));
  auto seen = std::make_shared<Seen>();
  Served s([&] {
    http::Response r;
    const int fd = open_read(file);
    r.stream = std::make_shared<Counted>(file_body(fd, 0, 1024 * 1024), seen, [&](int n) {
      if (n == 1) ::truncate(file.c_str(), 300 * 1024);
    });
    return r;
  });
  const int fd = s.send("GET");
  // The target is more than the server can send, so the read ends only when the connection does.
  auto [raw, closed] = read_all(fd, 2 * 1024 * 1024);
  EXPECT_TRUE(closed);
  const auto head = head_of(raw);
  EXPECT_NE(head.find("Content-Length: 1048576\r\n"), std::string::npos);
  EXPECT_EQ(raw.size() - head.size(), 300u * 1024);
  ::close(fd);
}

TEST(FileBody, AClientThatStopsReadingHoldsAFewPiecesAndItsLeavingClosesTheFile) {
  qor_testkit::TempDir dir("media-stream");
  const auto file = dir.path() / "big.mov";
  {
    const int w = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::ftruncate(w, off_t{1} << 30), 0);  // 1 GiB, sparse
    ::close(w);
  }
  auto seen = std::make_shared<Seen>();
  Served s([&] {
    http::Response r;
    r.stream =
        std::make_shared<Counted>(file_body(open_read(file), 0, std::uint64_t{1} << 30), seen);
    return r;
  });
  const int fd = s.send("GET", 16 * 1024);
  // Until the socket buffers are full and the server stops asking.
  int last = -1;
  // Starting from -1 forces at least one wait; the loop ends when the count stays the same over 50
  // ms, or after about 10 seconds.
  for (int i = 0; i < 200 && seen->pieces != last; ++i) {
    last = seen->pieces;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // At 262144 bytes a piece, 32 pieces are 8 MiB of the 1 GiB file.
  EXPECT_LE(seen->pieces, 32) << "pieces read for a client that takes nothing";
  EXPECT_FALSE(seen->dropped);
  ::close(fd);
  // The server notices the closed socket in its own time, so the test polls for up to about 5
  // seconds.
  for (int i = 0; i < 200 && !seen->dropped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(seen->dropped);
}

}  // namespace
}  // namespace qor_api::ranges
