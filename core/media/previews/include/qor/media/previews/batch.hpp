#pragma once
// The library's batch of finished previews waiting to be written to the
// index. A failed write gives its rows back; the batch stays bounded.

#include <cstddef>
#include <iterator>
#include <vector>

#include "qor/clock/mono_time.hpp"

namespace qor_media::previews {

// `Row` is the index's preview row.
template <class Row>
struct PreviewBatch {
  static constexpr std::size_t kMaxRows = 10'000;

  std::vector<Row> rows;  // oldest first
  // Set when the batch is made and when a write takes its rows.
  qor_clock::MonoTime started;

  // Puts the rows of a failed write (taken out when it began) back in
  // front of those that arrived since, then drops the oldest beyond
  // `kMaxRows`; gives the number dropped.
  std::size_t put_back(std::vector<Row> failed) {
    failed.insert(failed.end(), std::make_move_iterator(rows.begin()),
                  std::make_move_iterator(rows.end()));
    std::size_t dropped = 0;
    if (failed.size() > kMaxRows) {
      dropped = failed.size() - kMaxRows;
      failed.erase(failed.begin(), failed.begin() + static_cast<std::ptrdiff_t>(dropped));
    }
    rows = std::move(failed);
    return dropped;
  }
};

}  // namespace qor_media::previews
