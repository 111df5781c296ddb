/*
 * Turns a request's page limit and cursor text into values for the photo query, and a position
 * back into text. Library::photos parses the cursor before it reads, and after a full page writes
 * a new one from the last row, so the next request continues there. cursor_text and parse_cursor
 * must keep to the same form.
 */
#include "qor/library/core/pages.hpp"

#include <charconv>

#include <fmt/format.h>

#include "inner.hpp"

namespace qor_library::core {

std::uint64_t page_size(std::optional<std::uint64_t> limit) {
  const std::uint64_t wanted = limit.value_or(kDefaultPage);
  // No limit gives the default page, and 0 becomes 1, so a page is never asked for with no rows.
  return std::clamp<std::uint64_t>(wanted, 1, kMaxPage);
}

std::string cursor_text(const qor_library::index::PhotoCursor& cursor) {
  return fmt::format("{}-{}", cursor.capture_ms, cursor.hash.text());
}

std::expected<qor_library::index::PhotoCursor, qor_files::error::IndexError> parse_cursor(
    std::string_view text) {
  const auto bad = std::unexpected(
      qor_files::error::IndexError(qor_files::error::IndexError::Invalid{"cursor"}));
  // The last dash is the separator, because a capture time before 1970 is negative: "-5-" and 64
  // digits splits into -5 and the hash.
  const auto dash = text.rfind('-');
  if (dash == std::string_view::npos) return bad;
  std::string_view number = text.substr(0, dash);
  // from_chars takes a "-" but not a "+"; a "+" followed by another sign
  // must still fail.
  if (number.starts_with('+')) {
    number.remove_prefix(1);
    if (number.starts_with('-')) return bad;
  }
  qor_library::index::PhotoCursor cursor;
  const auto* end = number.data() + number.size();
  const auto [ptr, ec] = std::from_chars(number.data(), end, cursor.capture_ms);
  // Refuses an empty number, one too large for the field, and one with text left over, such as
  // "12x".
  if (number.empty() || ec != std::errc() || ptr != end) return bad;
  const std::string_view digits = text.substr(dash + 1);
  // Exactly the 64 digits a cursor is made with; no spaces between them.
  if (digits.size() != 64 ||
      digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
    return bad;
  auto hash = qor_record::ids::Hash32::from_str(digits);
  if (!hash) return bad;
  cursor.hash = *hash;
  return cursor;
}

Result<qor_library::index::PhotoTotals> Library::photo_totals() const {
  return with_reader([](qor_library::index::Index& ix) { return ix.photo_totals(); });
}

}  // namespace qor_library::core
