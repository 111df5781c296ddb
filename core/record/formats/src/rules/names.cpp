/*
 * Cleans and checks the names that go into records: general names, camera makes and album IDs. A
 * name is normalised to NFC first and trimmed after, and its length is counted in scalars of that
 * cleaned form, so outer spaces never use up the limit. Makes have two paths: one repairs the text
 * by dropping control characters and cutting it, the other refuses it. Album IDs are not cleaned
 * and are measured in bytes.
 */
#include "qor/record/formats/rules/names.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qor/text/normalize.hpp"
#include "qor/text/properties.hpp"
#include "qor/text/utf8.hpp"

namespace qor_record::rules {

namespace {

constexpr std::size_t max_make_chars = 64;
constexpr std::size_t max_album_id_bytes = 128;

// Works on decoded scalars, not bytes: "À" is C3 80 in UTF-8, and its second byte alone would look
// like a control character.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool has_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = qor_text::decode_at(text, pos);
    if (is_control(d.scalar)) return true;
    pos += d.length;
  }
  return false;
}

}  // namespace

std::string clean_name(std::string_view text) {
  return std::string{qor_text::trim_white_space(qor_text::nfc(text))};
}

std::optional<std::string> clean_make(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = qor_text::decode_at(text, pos);
    // Controls are dropped, not replaced by a space, so "A\tB" becomes "AB".
    if (!is_control(d.scalar)) qor_text::append_utf8(kept, d.scalar);
    pos += d.length;
  }
  const std::string cleaned = clean_name(kept);
  // Trimmed again because the cut can end on a space: 63 letters, a space and more text are cut to
  // 64 scalars, then trimmed to 63. The view points into `cleaned`, which must outlive it.
  const std::string_view cut =
      qor_text::trim_white_space(qor_text::first_scalars(cleaned, max_make_chars));
  if (cut.empty()) return std::nullopt;
  return std::string{cut};
}

bool make_is_valid(std::string_view text) {
  // Looks at the raw text, because trimming would hide a trailing newline: "Canon\n" is refused
  // here, though clean_make turns it into "Canon".
  if (has_control(text)) return false;
  const std::size_t n = qor_text::count_scalars(clean_name(text));
  return n >= 1 && n <= max_make_chars;
}

std::expected<void, std::string> check_name_len(std::string_view text, std::size_t max,
                                                std::string_view field) {
  // Blank text cleans to nothing, so it fails with a count of 0.
  const std::size_t n = qor_text::count_scalars(clean_name(text));
  if (n >= 1 && n <= max) return {};
  return std::unexpected(fmt::format("{}: {} characters, allowed 1 to {}", field, n, max));
}

std::expected<void, std::string> check_album_id(std::string_view id) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
  // the cast.
  const bool ascii =
      std::ranges::all_of(id, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  if (id.size() <= max_album_id_bytes && ascii && id.starts_with("alb:")) return {};
  return std::unexpected(std::string{R"(album ID: 1 to 128 ASCII bytes starting with "alb:")"});
}

}  // namespace qor_record::rules
