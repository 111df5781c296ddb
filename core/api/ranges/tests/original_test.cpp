// The original variant over the real server on 127.0.0.1: the Range cases
// the page's elements and curl send against a 10-byte and an empty file,
// and files that changed between the index and the send.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "loopback.hpp"
#include "qor/api/http/server.hpp"
#include "qor/api/ranges/original.hpp"
#include "qor/async/runtime.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_api::ranges {
namespace original_test {
namespace {

using tcp = asio::ip::tcp;
// Any text will do: original_response only quotes the hash and does not compare it with the file's
// bytes.
const std::string kHash(64, 'a');

// Serves `file` as the original of every request; an error answers its
// status with its code and reason as the body.
class Served {
 public:
  explicit Served(OriginalFile file) {
    // Port 0 lets the system pick a free port, which is read back before the acceptor is moved
    // into the server.
    tcp::acceptor acceptor(rt_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor.local_endpoint().port();
    // The handler keeps its own `file` and passes a copy to each call, so one server can answer
    // many requests.
    http::Handler h = [file =
                           std::move(file)](http::Request& req) -> asio::awaitable<http::Response> {
      std::optional<std::string> range;
      if (auto v = req.headers.get("Range")) range = std::string(*v);
      auto r = co_await original_response(file, range);
      if (r) co_return std::move(*r);
      // An error without details, or with details but no reason, answers with an empty body.
      std::string reason = r.error().details() ? r.error().details()->value("reason", "") : "";
      co_return http::plain_text(r.error().status(), reason);
    };
    task_ = rt_.spawn(http::serve(std::move(acceptor), std::move(h), {}, stop_));
  }
  ~Served() {
    // The server task is told to stop and waited for while the runtime still runs; only then is
    // the runtime shut down.
    stop_.request();
    if (task_.valid()) task_.wait_blocking();
    rt_.shutdown(std::chrono::seconds(5));
  }

  // The whole answer to a GET with these extra header lines.
  std::string get(std::string_view extra) {
    // "Connection: close" makes the server hang up after its answer, which is how the read loop
    // finds the end. `extra` must be whole lines, each with its own "\r\n", since the last "\r\n"
    // here ends the headers.
    const int fd = testing::send_request(
        port_, "GET /m HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + std::string(extra) + "\r\n");
    std::string out;
    char buf[4096];
    // Zero is the server's close and -1 an error, such as the 10 s receive timeout; either way
    // get() returns what came so far, and the comparison then shows what is lacking.
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  }

 private:
  // Declared first, so it is built before the other members and destroyed after them.
  qor_async::Runtime rt_{{.workers = 2}};
  http::Shutdown stop_;
  qor_async::JoinHandle<void> task_;
  std::uint16_t port_ = 0;
};

// The exact bytes of a 200 answer, so a header added, dropped or moved in original_response must
// be followed here and in the two helpers below. The content type is fixed, so it fits mp4 files
// only.
std::string whole(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\n"
         "ETag: \"" +
         kHash + "\"\r\nConnection: close\r\n\r\n" + std::string(body);
}

// `range` is the text after "bytes ", such as "2-4/10"; Content-Length is the size of the part,
// not of the file.
std::string part(std::string_view range, std::string_view body) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\nContent-Range: bytes " +
         std::string(range) + "\r\nCache-Control: no-store\r\nETag: \"" + kHash +
         "\"\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Carries neither ETag nor Content-Type, because original_response returns the 416 before it adds
// them.
std::string refused(std::uint64_t size) {
  return "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
         "\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\nConnection: close\r\n"
         "Content-Length: 0\r\n\r\n";
}

TEST(Original, RangesOfATenByteFile) {
  qor_testkit::TempDir dir("media-original");
  qor_testkit::write_file(dir.path() / "v.mp4", "0123456789");
  // The format is in capitals while the answers expect video/mp4, so this also checks that case is
  // ignored.
  Served s({dir.path() / "v.mp4", 10, "MP4", kHash});
  struct Case {
    std::string extra;
    std::string want;
  };
  // The refused cases each break one rule: a start at or past the size, an end before the start,
  // an empty suffix, several ranges, a sign, a wrong prefix, or a number above the largest 64-bit
  // value.
  const std::vector<Case> cases{
      {"", whole("0123456789")},
      {"Range: bytes=0-\r\n", part("0-9/10", "0123456789")},
      {"Range: bytes=2-4\r\n", part("2-4/10", "234")},
      {"Range: bytes=-3\r\n", part("7-9/10", "789")},
      {"Range: bytes=-20\r\n", part("0-9/10", "0123456789")},
      {"Range: bytes=5-100\r\n", part("5-9/10", "56789")},
      {"Range: bytes= 2 - 4 \r\n", part("2-4/10", "234")},
      {"Range: bytes=10-\r\n", refused(10)},
      {"Range: bytes=5-2\r\n", refused(10)},
      {"Range: bytes=-0\r\n", refused(10)},
      {"Range: bytes=-\r\n", refused(10)},
      {"Range: bytes=0-1,4-5\r\n", refused(10)},
      {"Range: bytes=+1-2\r\n", refused(10)},
      {"Range: Bytes=0-1\r\n", refused(10)},
      {"Range: bytes 0-1\r\n", refused(10)},
      {"Range: bytes=99999999999999999999-\r\n", refused(10)},
      // Only the first Range counts.
      {"Range: bytes=2-4\r\nRange: bytes=0-0\r\n", part("2-4/10", "234")},
      // Not visible ASCII: as if no Range came.
      {"Range: bytes=2-4\xC3\xA9\r\n", whole("0123456789")},
  };
  // One server answers every case, and the header lines sent are printed when a case fails.
  for (const auto& c : cases) EXPECT_EQ(s.get(c.extra), c.want) << c.extra;
}

TEST(Original, AnEmptyFileIsWholeAndEveryRangeRefused) {
  qor_testkit::TempDir dir("media-original");
  qor_testkit::write_file(dir.path() / "v.mp4", "");
  Served s({dir.path() / "v.mp4", 0, "mp4", kHash});
  // No range was asked, so an empty file is still a 200, with Content-Length 0 and no body.
  EXPECT_EQ(s.get(""), whole(""));
  EXPECT_EQ(s.get("Range: bytes=0-\r\n"), refused(0));
  // In a file with bytes, a suffix longer than the file is cut to the whole of it; with none there
  // is no position to give.
  EXPECT_EQ(s.get("Range: bytes=-1\r\n"), refused(0));
}

TEST(Original, AFileNotAsIndexedIsRefused) {
  qor_testkit::TempDir dir("media-original");
  const auto path = dir.path() / "v.mov";
  struct Case {
    std::optional<std::string> on_disk;  // none: no file
    std::string want;
  };
  const std::vector<Case> cases{
      {"01234567890", "file_changed"},  // one byte more than the row
      {"012345678", "file_changed"},
      {std::nullopt, "file_missing"},
  };
  for (const auto& c : cases) {
    // Clears what the case before left, so the last case really finds no file; removing a path
    // that does not exist is no error.
    std::filesystem::remove(path);
    if (c.on_disk) qor_testkit::write_file(path, *c.on_disk);
    // The indexed size stays 10 while the file has 11 or 9 bytes, or is not there. The server
    // lasts for one case and is stopped at the end of the loop body.
    Served s({path, 10, "mov", kHash});
    const auto got = s.get("");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 404 ")) << got;
    // Whatever follows the blank line is the body, so this compares the reason without fixing the
    // other headers.
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.want)) << got;
  }
  // A folder where the file was.
  std::filesystem::remove(path);
  // The open itself succeeds on a folder, so this case reaches the regular-file check and not the
  // ENOENT branch.
  std::filesystem::create_directory(path);
  Served s({path, 10, "mov", kHash});
  EXPECT_TRUE(s.get("").ends_with("\r\n\r\nfile_missing"));
}

}  // namespace
}  // namespace original_test
}  // namespace qor_api::ranges
