#include <string_view>

#include "qor/library/index/index.hpp"

namespace qor_library::index {

Result<std::pair<Index, ReaderOpenTimes>> Index::open_reader_timed(
    const std::filesystem::path& path, const qor_clock::SharedClock& clock) {
  const auto t0 = clock->monotonic();
  auto conn = Connection::open(path, kReadFlags);
  if (!conn) return std::unexpected(conn.error());
  const auto t1 = clock->monotonic();
  if (auto r = conn->set_busy_timeout(3'000); !r) return std::unexpected(r.error());
  // Reads the database header: a file that is not a database fails here,
  // not at the first screen's query.
  if (auto r = conn->query_i64("PRAGMA schema_version"); !r) return std::unexpected(r.error());
  const auto t2 = clock->monotonic();
  auto handle = random_u64();
  if (!handle) return std::unexpected(handle.error());
  ReaderOpenTimes times{t1.saturating_since(t0), t2.saturating_since(t1)};
  return std::pair<Index, ReaderOpenTimes>(Index(path, std::move(*conn), *handle), times);
}

Result<std::uint64_t> Index::read_ahead() {
  // Each count walks the pages the first screens read next. In the first,
  // the text lengths times 0 leave the row count but make SQLite read every
  // row's text columns.
  static constexpr std::string_view kWarm[] = {
      "SELECT COUNT(*) + COALESCE(SUM(LENGTH(original_name) + COALESCE(LENGTH(capture_local), 0) + "
      "COALESCE(LENGTH(mime), 0)) * 0, 0) FROM photos",
      "SELECT COUNT(capture_ms) FROM photos INDEXED BY photos_capture",
      "SELECT COUNT(*) FROM previews",
      "SELECT COUNT(hash) FROM files INDEXED BY files_hash",
  };
  std::int64_t photos = 0;
  for (std::size_t k = 0; k < std::size(kWarm); ++k) {
    auto n = conn_.query_i64(kWarm[k]);
    if (!n) return std::unexpected(n.error());
    if (k == 0) photos = n->value_or(0);
  }
  return photos < 0 ? 0 : static_cast<std::uint64_t>(photos);
}

}  // namespace qor_library::index
