/*
 * Turns any bytes into a folder name through a chain of steps that each take and return text:
 * compose to NFC, replace forbidden characters, trim the ends, fix device names. Shortening comes
 * after that chain, and since a cut can expose a new ending, trimming and fixing are then
 * repeated. The steps share no state, and the file name code reuses them one by one.
 */
#include <array>

#include "qor/library/names/names.hpp"
#include "qor/text/grapheme.hpp"
#include "qor/text/normalize.hpp"
#include "qor/text/utf8.hpp"

namespace qor_library::names {

namespace {

bool is_forbidden(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|': return true;
    default: return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

// The whole part has to match: "COM" has an empty tail and "COM10" a tail of two digits, so
// neither is reserved.
bool is_reserved_device(std::string_view part) {
  std::string upper{part};
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view tail = std::string_view{upper}.substr(3);
  if (tail.size() == 1) return tail[0] >= '0' && tail[0] <= '9';
  // Superscript one, two and three, which Windows also reads as digits.
  return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
}

}  // namespace

std::string replace_forbidden(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = qor_text::decode_at(text, pos);
    qor_text::append_utf8(out, is_forbidden(d.scalar) ? U'_' : d.scalar);
    // Each ill-formed sequence is written as U+FFFD, which takes three bytes, so the result can be
    // longer than the input; pos moves by the length read, not the length written.
    pos += d.length;
  }
  return out;
}

std::string trim_ends(std::string_view text) {
  while (text.starts_with(' ')) text.remove_prefix(1);
  while (text.ends_with(' ') || text.ends_with('.')) text.remove_suffix(1);
  // Trailing dots are gone by now, so "..." has become empty and does not turn into "___".
  std::string out{text};
  for (char& ch : out) {
    if (ch != '.') break;
    ch = '_';
  }
  return out;
}

std::string shorten(std::string_view text, std::size_t utf16_limit, std::size_t byte_limit) {
  std::size_t units = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = qor_text::grapheme_end(text, end);
    const std::string_view cluster = text.substr(end, next - end);
    units += qor_text::count_utf16(cluster);
    // next counts the bytes from the start of the text, so it is compared with the byte limit
    // directly. end moves only once a cluster has passed both limits.
    if (units > utf16_limit || next > byte_limit) break;
    end = next;
  }
  return std::string{text.substr(0, end)};
}

std::string fix_reserved(std::string_view text) {
  const std::size_t dot = text.find('.');
  const std::string_view part = text.substr(0, dot);
  if (!is_reserved_device(part)) return std::string{text};
  std::string out{part};
  out += '_';
  if (dot != std::string_view::npos) out += text.substr(dot);
  return out;
}

std::string clean_unbounded(std::string_view text) {
  return fix_reserved(trim_ends(replace_forbidden(qor_text::nfc(text))));
}

std::string clean(std::string_view text, std::size_t utf16_limit, std::string_view fallback) {
  const std::string whole = clean_unbounded(text);
  // "CON", 40 spaces and "x" is no device name, but cut at 40 units and trimmed it becomes "CON",
  // which the second fix turns into "CON_".
  std::string out = fix_reserved(trim_ends(shorten(whole, utf16_limit, max_name_bytes)));
  // The fallback is returned as given, so callers must pass a name that is already clean.
  if (out.empty()) return std::string{fallback};
  return out;
}

std::string album_folder_name(std::string_view album_name) {
  return clean(album_name, album_folder_units, "Album");
}

std::string device_folder_name(std::string_view device_name) {
  return clean(device_name, device_folder_units, "Device");
}

}  // namespace qor_library::names
