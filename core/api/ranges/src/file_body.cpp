/*
 * Streams a stretch of an open file, one piece for each call of next(), with the read itself done
 * on the blocking pool. Position and remaining count move on by the bytes really read, and an
 * empty string marks the end.
 */
#include "qor/api/ranges/file_body.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "qor/async/blocking.hpp"

namespace qor_api::ranges {
namespace {

class FileBody final : public http::BodyStream {
 public:
  FileBody(int fd, std::uint64_t offset, std::uint64_t length)
      : fd_(fd), at_(offset), left_(length), size_(length) {}
  ~FileBody() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  std::uint64_t size() const override { return size_; }

  asio::awaitable<std::string> next() override {
    if (left_ == 0 || fd_ < 0) co_return std::string{};
    // A length of 600 KiB comes out as pieces of 256, 256 and 88 KiB.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kPieceSize));
    const int fd = fd_;
    const auto at = static_cast<off_t>(at_);
    // A fresh buffer per piece: the one before may still be on its way out.
    // Named, not a temporary in the co_await (g++ 12 destroys those twice).
    auto read = [fd, at, want] {
      std::string out(want, '\0');
      std::size_t got = 0;
      // pread may return less than asked, so it is repeated from where it stopped until the piece
      // is full.
      while (got < want) {
        const auto n = ::pread(fd, out.data() + got, want - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        // End of file or an error ends the piece, and the bytes read before it are still sent.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      out.resize(got);
      return out;
    };
    auto piece = co_await qor_async::run_blocking(std::move(read));
    if (!piece || piece->empty()) {
      // Makes later calls end at once instead of reading again.
      left_ = 0;
      co_return std::string{};
    }
    at_ += piece->size();
    left_ -= piece->size();
    co_return std::move(*piece);
  }

 private:
  int fd_;
  std::uint64_t at_;
  std::uint64_t left_;
  // Stays at the full length while `left_` falls.
  std::uint64_t size_;
};

}  // namespace

std::shared_ptr<http::BodyStream> file_body(int fd, std::uint64_t offset, std::uint64_t length) {
  return std::make_shared<FileBody>(fd, offset, length);
}

}  // namespace qor_api::ranges
