/*
 * Reads a Range header against a file size and supplies the fixed parts of media answers: the 416
 * response, content types and the no-store header. It touches no file and keeps no state, so the
 * caller must pass the length of the file it will really send.
 */
#include "qor/api/ranges/range.hpp"

#include <limits>
#include <string>

namespace qor_api::ranges {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// Digits only, within 64 bits; "" is none.
std::optional<std::uint64_t> digits(std::string_view s) {
  // An empty text gives 0, not nullopt, so parse_range looks at the text itself to tell "-5" from
  // "0-5".
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

RangeResult parse_range(std::optional<std::string_view> header, std::uint64_t size) {
  if (!header) return NoRange{};
  auto value = trim(*header);
  if (!value.starts_with("bytes=")) return Unsatisfiable{};
  value = trim(value.substr(6));
  // Splits at the first dash only: "0-1,4-5" leaves "1,4-5" as the last part, which is not all
  // digits and is refused.
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return Unsatisfiable{};
  const auto first = trim(value.substr(0, dash));
  const auto last = trim(value.substr(dash + 1));
  // Must come before the arithmetic below, where size - 1 would wrap for an empty file.
  if (size == 0) return Unsatisfiable{};
  const auto a = digits(first);
  const auto b = digits(last);
  if (!a || !b) return Unsatisfiable{};
  if (!first.empty()) {
    // An end past the file is cut to its last byte: 5-100 of 10 bytes becomes 5-9.
    const std::uint64_t end = last.empty() ? size - 1 : std::min(*b, size - 1);
    if (*a > size - 1 || end < *a) return Unsatisfiable{};
    return ByteRange{*a, end};
  }
  if (last.empty() || *b == 0) return Unsatisfiable{};
  // The last b bytes: for 10 bytes, "-3" gives 7-9, and "-20" starts at 0 and gives the whole
  // file.
  return ByteRange{*b > size ? 0 : size - *b, size - 1};
}

http::Response range_not_satisfiable(std::uint64_t size) {
  http::Response r;
  r.status = 416;
  r.headers.set("Content-Range", "bytes */" + std::to_string(size));
  r.headers.set("Accept-Ranges", "bytes");
  return r;
}

std::string_view content_type_of(std::string_view format) {
  std::string lower(format);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The results are views of literals, so they outlive the local `lower`.
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  if (lower == "heic" || lower == "heif") return "image/heic";
  if (lower == "png") return "image/png";
  if (lower == "mp4") return "video/mp4";
  if (lower == "mov") return "video/quicktime";
  return "application/octet-stream";
}

http::Response no_store(http::Response response) {
  response.headers.set("Cache-Control", "no-store");
  return response;
}

}  // namespace qor_api::ranges
