/*
 * Answers a request for an original file with a 200, 206 or 416 response, or an error. The file is
 * opened and measured on the blocking pool, its length is compared with the indexed one, and only
 * then is the range read against it. From the open on, the raw descriptor belongs to
 * original_response, so each exit must close it or hand it to the streamed body.
 */
#include "qor/api/ranges/original.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include "qor/api/ranges/file_body.hpp"
#include "qor/api/ranges/range.hpp"
#include "qor/async/blocking.hpp"

namespace qor_api::ranges {
namespace {

using errors::ApiError;

ApiError file_missing() {
  return ApiError::not_found("the file is gone from this computer")
      .with_details({{"reason", "file_missing"}});
}

ApiError file_changed() {
  return ApiError::not_found("the file has changed on this computer")
      .with_details({{"reason", "file_changed"}});
}

struct Opened {
  int fd = -1;
  std::uint64_t length = 0;
};

// Opens the file and reads its length from the descriptor itself.
std::expected<Opened, ApiError> open_original(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    // ENOTDIR means that a parent in the path is no longer a folder, so the file counts as gone
    // too.
    if (e == ENOENT || e == ENOTDIR) return std::unexpected(file_missing());
    return std::unexpected(ApiError::internal(std::strerror(e)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(ApiError::internal(std::strerror(e)));
  }
  // A folder can be opened read-only without an error, so the type has to be checked here.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(file_missing());
  }
  return Opened{fd, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

std::string etag_of(std::string_view hash) { return "\"" + std::string(hash) + "\""; }

asio::awaitable<std::expected<http::Response, errors::ApiError>> original_response(
    OriginalFile file, std::optional<std::string> range) {
  const auto type = content_type_of(file.format);
  if (range && !http::visible_ascii(*range)) range.reset();
  // A named function object: g++ 12 destroys a temporary lambda with
  // captures in a co_await expression twice.
  auto open = [path = file.path] { return open_original(path); };
  auto opened = co_await qor_async::run_blocking(std::move(open));
  // Two layers of failure: the outer one comes from running on the pool, the inner one from
  // open_original.
  if (!opened) co_return std::unexpected(ApiError::internal(opened.error().message()));
  if (!*opened) co_return std::unexpected(opened->error());
  const auto [fd, length] = **opened;
  if (length != file.size) {
    ::close(fd);
    co_return std::unexpected(file_changed());
  }
  const auto asked = parse_range(range, length);
  if (std::holds_alternative<Unsatisfiable>(asked)) {
    ::close(fd);
    co_return no_store(range_not_satisfiable(length));
  }
  http::Response r;
  std::uint64_t start = 0;
  // An empty file has no last position, and 0 - 1 would wrap to the largest 64-bit value.
  std::uint64_t end = length == 0 ? 0 : length - 1;
  if (const auto* b = std::get_if<ByteRange>(&asked)) {
    r.status = 206;
    start = b->start;
    end = b->end;
  }
  // Both ends are inclusive, so 2-4 is 4 - 2 + 1 = 3 bytes.
  const std::uint64_t count = length == 0 ? 0 : end - start + 1;
  r.headers.add("Content-Length", std::to_string(count));
  r.headers.add("Content-Type", type);
  r.headers.add("Accept-Ranges", "bytes");
  if (r.status == 206) {
    r.headers.add("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) +
                                       "/" + std::to_string(length));
  }
  r = no_store(std::move(r));
  // Added after Cache-Control; the tests compare the whole answer, header order included.
  r.headers.add("ETag", etag_of(file.hash));
  // With nothing to stream, no body takes the descriptor over, so it is closed here.
  if (count == 0) {
    ::close(fd);
  } else {
    r.stream = file_body(fd, start, count);
  }
  co_return r;
}

}  // namespace qor_api::ranges
