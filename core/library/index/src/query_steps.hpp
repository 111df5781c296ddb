#pragma once
// Small steps shared by the photo, report, album-link and catalogue queries.

#include <cstdint>
#include <expected>
#include <initializer_list>

#include "qor/library/index/photo_rows.hpp"
#include "qor/library/index/sqlite.hpp"

namespace qor_library::index::steps {

// A stored count or byte sum; a negative one (a corrupt or hand-edited
// value) counts as 0.
inline std::uint64_t count_of(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// The first failure among binds made in a row (a failed bind leaves the
// statement as it was, so the binds after it do no harm).
inline Result<void> all_of(std::initializer_list<Result<void>> binds) {
  for (const auto& b : binds) {
    if (!b) return b;
  }
  return {};
}

// Steps through every result row, handing each to `read`, which returns a
// `Result<void>`; the first failure ends the walk.
template <class F>
Result<void> for_each_row(Statement& st, F&& read) {
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    if (auto r = read(); !r) return r;
  }
}

// Runs a statement that gives one row of one or more numbers.
template <class F>
Result<void> one_row(Statement& st, F&& read) {
  auto row = st.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return {};
  read();
  return {};
}

// A count and a byte sum, the two columns of a one-row query.
inline Result<PhotoTotals> totals(Statement& st) {
  PhotoTotals out;
  auto r = one_row(st, [&] { out = {count_of(st.column_i64(0)), count_of(st.column_i64(1))}; });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace qor_library::index::steps
