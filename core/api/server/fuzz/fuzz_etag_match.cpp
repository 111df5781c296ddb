// If-None-Match header values from bytes, one per line, against a fixed tag:
// the check agrees with a plain reading of the rule, and a value holding
// a control byte never matches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qor/api/server/helpers.hpp"

namespace {

constexpr std::string_view kTag = "\"0123456789abcdef\"";

// The loop variable is unsigned, so a byte of 0x80 or more compares as large instead of negative.
// A tab passes; 0x7F and everything above it is refused.
bool visible(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c >= 0x7F) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Recomputes the answer with its own trimming and splitting, so that a slip in the server's
// helpers shows up as a difference.
bool plain_match(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (!visible(v)) continue;
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = v.find(',', start);
      // At the last piece comma is npos, and npos minus start still exceeds what is left, so
      // substr stops at the end of the value.
      std::string piece(trimmed(std::string_view(v).substr(start, comma - start)));
      if (piece == "*") return true;
      if (piece.size() >= 2 && piece[0] == 'W' && piece[1] == '/') piece = piece.substr(2);
      if (piece == kTag) return true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> values;
  qor_api::http::Headers headers;
  // The input "a\n\nb" gives the values "a", "" and "b"; a newline at the very end adds no empty
  // value.
  while (!in.empty()) {
    const auto nl = in.find('\n');
    values.emplace_back(in.substr(0, nl));
    headers.add("If-None-Match", values.back());
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  if (qor_api::server::etag_is_current(headers, kTag) != plain_match(values)) std::abort();
  return 0;
}
