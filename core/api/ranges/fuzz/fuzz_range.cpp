// Range headers from bytes: the first 8 bytes are the file size (kept
// small), the rest the header. A range lies inside the file, and the
// result agrees with a plain reading of the grammar.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qor/api/ranges/range.hpp"

namespace {

using namespace qor_api::ranges;

std::string trimmed(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::strchr(" \t\n\r\f\v", s[b]) != nullptr && s[b] != '\0') ++b;
  while (e > b && std::strchr(" \t\n\r\f\v", s[e - 1]) != nullptr && s[e - 1] != '\0') --e;
  return s.substr(b, e - b);
}

// Arbitrary precision by length: a number is too big when it has more than
// 20 significant digits or compares above the largest 64-bit value.
bool to_u64(const std::string& s, std::uint64_t& out) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  std::string t = s.substr(std::min(s.find_first_not_of('0'), s.size()));
  const std::string max = "18446744073709551615";
  if (t.size() > max.size() || (t.size() == max.size() && t > max)) return false;
  out = t.empty() ? 0 : std::stoull(t);
  return true;
}

RangeResult reference(const std::string& header, std::uint64_t size) {
  std::string v = trimmed(header);
  if (v.rfind("bytes=", 0) != 0) return Unsatisfiable{};
  v = trimmed(v.substr(6));
  const auto dash = v.find('-');
  if (dash == std::string::npos || size == 0) return Unsatisfiable{};
  const std::string a = trimmed(v.substr(0, dash)), b = trimmed(v.substr(dash + 1));
  std::uint64_t x = 0, y = 0;
  if (!to_u64(a, x) || !to_u64(b, y)) return Unsatisfiable{};
  if (!a.empty()) {
    std::uint64_t end = b.empty() ? size - 1 : (y < size ? y : size - 1);
    if (x >= size || end < x) return Unsatisfiable{};
    return ByteRange{x, end};
  }
  if (b.empty() || y == 0) return Unsatisfiable{};
  return ByteRange{y >= size ? 0 : size - y, size - 1};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t file = 0;
  std::memcpy(&file, data, 8);
  file %= 1'000'003;
  const std::string header(reinterpret_cast<const char*>(data + 8), size - 8);
  const auto got = parse_range(header, file);
  if (const auto* r = std::get_if<ByteRange>(&got)) {
    if (r->start > r->end || r->end >= file) std::abort();
  }
  if (got != reference(header, file)) std::abort();
  return 0;
}
