#pragma once
// The pieces of the media route that need no file: reading a Range header
// against a file size, the 416 answer, content types of the formats the
// page shows, and the no-store header every media answer carries.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "qor/api/http/message.hpp"

namespace qor_api::ranges {

struct NoRange {
  bool operator==(const NoRange&) const = default;
};
// Inclusive positions, start <= end < size.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};
struct Unsatisfiable {
  bool operator==(const Unsatisfiable&) const = default;
};
using RangeResult = std::variant<NoRange, ByteRange, Unsatisfiable>;

// One "bytes=first-last", "bytes=first-" or "bytes=-suffix" range, blanks
// allowed around the value and its parts; anything else, several ranges,
// a range outside the file and every range of an empty file are
// unsatisfiable.
RangeResult parse_range(std::optional<std::string_view> header, std::uint64_t size);

// 416 with Content-Range "bytes */size", Accept-Ranges and no body.
http::Response range_not_satisfiable(std::uint64_t size);

// The Content-Type of a format word; "application/octet-stream" for any
// format the page has no player for.
std::string_view content_type_of(std::string_view format);

http::Response no_store(http::Response response);

}  // namespace qor_api::ranges
