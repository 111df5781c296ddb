/*
 * Turns raw query strings and path segments into UTF-8 strings and decimal text into numbers. The
 * lookups walk the same undecoded pieces and decode key and value only after the split, so an
 * escaped "&" or "=" is data and does not separate. Query decoding repairs what it cannot read,
 * while segments and numbers are refused with nullopt. Nothing is cached: each lookup walks the
 * raw text again.
 */
#include "qor/api/query/query.hpp"

#include <cstdint>
#include <limits>

#include "qor/text/utf8.hpp"

namespace qor_api::query {
namespace {

// Gives -1 for a character that is no hex digit, so callers test the sign before they combine two
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls `each(key, value)` for every pair, still undecoded.
template <class F>
void for_each_raw(std::string_view raw, F&& each) {
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    const auto piece = raw.substr(0, amp);
    // Without a further "&" the rest is emptied by hand: npos + 1 wraps to 0, and the same text
    // would be walked forever.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first "=" splits: "a=b=c" is key "a" with value "b=c", and "=x" has an empty key.
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      each(piece, std::string_view());
    } else {
      each(piece.substr(0, eq), piece.substr(eq + 1));
    }
  }
}

}  // namespace

std::string decode(std::string_view piece) {
  std::string bytes;
  bytes.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < piece.size() && hex_value(piece[i + 1]) >= 0 &&
               hex_value(piece[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the byte "A".
      bytes.push_back(static_cast<char>(hex_value(piece[i + 1]) * 16 + hex_value(piece[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Checked once all bytes are out, because one character may span several escapes, as in
  // "%C3%A9".
  if (qor_text::is_valid_utf8(bytes)) return bytes;
  return qor_text::to_valid_utf8(bytes);
}

std::vector<Pair> pairs(std::string_view raw) {
  std::vector<Pair> out;
  for_each_raw(
      raw, [&](std::string_view k, std::string_view v) { out.emplace_back(decode(k), decode(v)); });
  return out;
}

std::optional<std::string> get(std::string_view raw, std::string_view name) {
  std::optional<std::string> found;
  for_each_raw(raw, [&](std::string_view k, std::string_view v) {
    // The walk cannot stop early, so `found` keeps later pairs from replacing the first: "a=1&a=2"
    // gives "1".
    if (!found && decode(k) == name) found = decode(v);
  });
  return found;
}

std::vector<std::string> get_all(std::string_view raw, std::string_view name) {
  std::vector<std::string> out;
  for_each_raw(raw, [&](std::string_view k, std::string_view v) {
    if (decode(k) == name) out.push_back(decode(v));
  });
  return out;
}

std::optional<std::string> segment(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      bytes.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = hex_value(raw[i + 1]);
    const int lo = hex_value(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!qor_text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::uint64_t> unsigned_of(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so n never wraps: after 1844674407370955161 a digit 5
    // still fits and a 6 is refused.
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace qor_api::query
