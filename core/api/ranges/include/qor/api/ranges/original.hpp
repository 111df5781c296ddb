#pragma once
// The original file of a photo as the page's video and image elements ask
// for it: whole, or one byte range of it, streamed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qor/api/errors/api_error.hpp"
#include "qor/api/http/message.hpp"

namespace qor_api::ranges {

struct OriginalFile {
  std::filesystem::path path;
  // The size the index holds: a file of another length has changed since
  // it was hashed and is not served.
  std::uint64_t size = 0;
  // The photo's format word (its name's extension).
  std::string format;
  // The photo's hash as text; quoted, it is the ETag.
  std::string hash;
};

// The quoted hash every variant of one photo carries.
std::string etag_of(std::string_view hash);

// 200 with the whole file, 206 with the range asked, or 416. The Range
// value counts as absent when it is not visible ASCII. The length is
// checked on the opened descriptor, so a file swapped between the check
// and the open cannot be sent under the old length. Blocking work runs on
// the pool.
asio::awaitable<std::expected<http::Response, errors::ApiError>> original_response(
    OriginalFile file, std::optional<std::string> range);

}  // namespace qor_api::ranges
