#pragma once
// The paging rules of the photo lists the screens and phones read: page
// sizes and the cursor that names where the previous page ended.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qor/files/error.hpp"
#include "qor/library/index/photo_filter.hpp"

namespace qor_library::core {

inline constexpr std::uint64_t kDefaultPage = 100;
inline constexpr std::uint64_t kMaxPage = 500;

// The wanted size, or 100; at least 1 and at most 500.
std::uint64_t page_size(std::optional<std::uint64_t> limit);

// "<capture ms>-<hash hex>", the capture time signed and 0 when unknown.
std::string cursor_text(const qor_library::index::PhotoCursor& cursor);
// `Invalid` "cursor" for any text `cursor_text` could not have made.
std::expected<qor_library::index::PhotoCursor, qor_files::error::IndexError> parse_cursor(
    std::string_view text);

}  // namespace qor_library::core
