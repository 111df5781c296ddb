#pragma once
// Small steps that the row queries of every table share.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qor/library/index/sqlite.hpp"

namespace qor_library::index::rows {

// A BLOB column, or none for NULL.
inline std::optional<std::vector<std::uint8_t>> opt_bytes(const Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  const auto b = st.column_blob(col);
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

inline Result<void> bind_opt_bytes(Statement& st, int i,
                                   const std::optional<std::vector<std::uint8_t>>& v) {
  return v ? st.bind_blob(i, std::span<const std::uint8_t>(*v)) : st.bind_null(i);
}

// Steps through every result row, handing each to `read`, which returns a
// `Result<void>`; the first failure ends the walk.
template <class F>
Result<void> each_row(Statement& st, F&& read) {
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    if (auto r = read(); !r) return r;
  }
}

}  // namespace qor_library::index::rows
