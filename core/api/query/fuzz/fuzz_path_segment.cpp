// Path segments from bytes: a segment that is read is UTF-8, agrees with
// the query's lenient decoding once each "+" is escaped, and reads back
// the same from its every byte escaped; only a "%" or bytes that are not
// UTF-8 can make it refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qor/api/query/query.hpp"
#include "qor/text/utf8.hpp"

namespace {

std::string escaped(std::string_view bytes, bool all) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    if (all || c == '+') {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto read = qor_api::query::segment(raw);
  if (!read) {
    if (raw.find('%') == std::string_view::npos && qor_text::is_valid_utf8(raw)) std::abort();
    return 0;
  }
  if (!qor_text::is_valid_utf8(*read)) std::abort();
  if (*read != qor_api::query::decode(escaped(raw, false))) std::abort();
  if (qor_api::query::segment(escaped(*read, true)) != read) std::abort();
  return 0;
}
