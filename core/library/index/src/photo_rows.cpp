/*
 * Stores, reads and counts rows of the `photos` table for the Index. Whole photos are selected by
 * kPhotoColumns and decoded by photo_row, so the order of that list, the offsets in photo_row and
 * the parameter numbers in upsert_photo have to change together. The methods prepare a statement
 * on the index's connection, bind what it needs, run it and hand an error on to the caller. No
 * transaction is opened here, so a caller that needs several calls to take effect together must
 * hold one itself.
 */
#include "qor/library/index/photo_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

#include "qor/library/index/index.hpp"
#include "query_steps.hpp"

namespace qor_library::index {

using qor_record::ids::DeviceId;
using qor_record::ids::Hash32;
using qor_record::ids::PersonId;

namespace {

// A `photos` result column held in a signed 32-bit field.
Result<std::optional<std::int32_t>> column_opt_i32(const Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  // Read at full width and tested before the cast, so 2147483648 gives an error and not a wrapped
  // negative number.
  const std::int64_t v = st.column_i64(col);
  if (v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(IndexError(IndexError::Sqlite{
        sqlite_code::kMismatch,
        fmt::format("column {} holds {}, which is not a valid 32-bit value", col, v)}));
  }
  return static_cast<std::int32_t>(v);
}

// Adds only the NULL case, which is a success with no value; column_u32 reports a number that does
// not fit.
Result<std::optional<std::uint32_t>> column_opt_u32(const Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  auto v = st.column_u32(col);
  if (!v) return std::unexpected(v.error());
  return *v;
}

// No value is written as NULL and not as 0, so that an unknown coordinate or time stays distinct
// from a real zero.
Result<void> bind_opt_i64(Statement& st, int i, const std::optional<std::int64_t>& v) {
  return v ? st.bind_i64(i, *v) : st.bind_null(i);
}

Result<void> bind_opt_text(Statement& st, int i, const std::optional<std::string>& v) {
  return v ? st.bind_text(i, *v) : st.bind_null(i);
}

// The hashes of a query's first column; other lengths are dropped.
Result<void> append_hashes(Statement& st, std::vector<Hash32>& out) {
  // Adds to what `out` already holds, which lets photos_with_status_from gather the runs for
  // several devices in one list.
  return steps::for_each_row(st, [&]() -> Result<void> {
    if (auto h = st.column_id<Hash32>(0)) out.push_back(*h);
    return {};
  });
}

}  // namespace

// The statement must stand on a row whose columns, from `first` on, follow kPhotoColumns. A
// `first` above 0 leaves room for other columns in front.
Result<PhotoRow> photo_row(const Statement& st, int first) {
  const int c = first;
  // The checked reads note the first value that does not fit; it fails the
  // whole row.
  std::optional<IndexError> failed;
  // After a misfit this gives a default value, so the fields below need no test of their own. That
  // value does not reach the caller, because the test ahead of the final return discards the row.
  const auto checked = [&failed](auto v) {
    using T = typename decltype(v)::value_type;
    if (v) return *v;
    if (!failed) failed = v.error();
    return T{};
  };
  PhotoRow row;
  row.hash = st.column_id<Hash32>(c).value_or(Hash32{});
  row.size = st.column_u64(c + 1);
  row.person = st.column_id<PersonId>(c + 2);
  row.source_device = st.column_id<DeviceId>(c + 3);
  row.source = checked(st.column_u8(c + 4));
  row.media = checked(st.column_u8(c + 5));
  row.mime = st.column_opt_text(c + 6);
  row.original_name = st.column_text(c + 7);
  row.capture_ms = st.column_opt_i64(c + 8);
  row.capture_local = st.column_opt_text(c + 9);
  row.capture_offset_min = checked(column_opt_i32(st, c + 10));
  row.capture_source = checked(st.column_u8(c + 11));
  row.lat_e7 = st.column_opt_i64(c + 12);
  row.lon_e7 = st.column_opt_i64(c + 13);
  row.width = checked(column_opt_u32(st, c + 14));
  row.height = checked(column_opt_u32(st, c + 15));
  // SQLite reads a NULL as 0 when asked for a number, so without this test an unknown duration
  // would become a duration of 0.
  if (!st.is_null(c + 16)) row.duration_ms = st.column_u64(c + 16);
  row.received_ms = st.column_i64(c + 17);
  row.status = checked(st.column_u8(c + 18));
  // A stored number other than 0 counts as true; upsert_photo writes 0 or 1.
  row.gps_corrected = st.column_i64(c + 19) != 0;
  if (failed) return std::unexpected(std::move(*failed));
  return row;
}

// REPLACE deletes the colliding row and inserts a new one, so nothing of the old row survives: a
// column not named here falls back to its default, and source_camera is set to NULL on each call.
// The twenty parameters follow the order of kPhotoColumns.
Result<void> Index::upsert_photo(const PhotoRow& row) {
  auto st =
      conn_.prepare(fmt::format("INSERT OR REPLACE INTO photos ({}, source_camera) VALUES (?1, ?2, "
                                "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                                "?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, NULL)",
                                kPhotoColumns));
  if (!st) return std::unexpected(st.error());
  // Each unsigned 32-bit number fits a signed 64-bit one, so the widening loses nothing.
  const auto opt_u32 = [](const std::optional<std::uint32_t>& v) -> std::optional<std::int64_t> {
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
  };
  // The calls in the braces run from left to right before all_of sees their results, so a failed
  // binding does not stop the later ones; the statement is run only if all succeeded.
  auto bound = steps::all_of({
      st->bind_id(1, row.hash),
      st->bind_u64(2, row.size),
      st->bind_id(3, row.person),
      st->bind_id(4, row.source_device),
      st->bind_i64(5, row.source),
      st->bind_i64(6, row.media),
      bind_opt_text(*st, 7, row.mime),
      st->bind_text(8, row.original_name),
      bind_opt_i64(*st, 9, row.capture_ms),
      bind_opt_text(*st, 10, row.capture_local),
      bind_opt_i64(*st, 11, row.capture_offset_min),
      st->bind_i64(12, row.capture_source),
      bind_opt_i64(*st, 13, row.lat_e7),
      bind_opt_i64(*st, 14, row.lon_e7),
      bind_opt_i64(*st, 15, opt_u32(row.width)),
      bind_opt_i64(*st, 16, opt_u32(row.height)),
      row.duration_ms ? st->bind_u64(17, *row.duration_ms) : st->bind_null(17),
      st->bind_i64(18, row.received_ms),
      st->bind_i64(19, row.status),
      st->bind_i64(20, row.gps_corrected ? 1 : 0),
  });
  if (!bound) return bound;
  return st->run();
}

// A hash without a row is a success with an empty optional; an error means that the query or the
// decoding failed.
Result<std::optional<PhotoRow>> Index::photo(const Hash32& hash) {
  auto st = conn_.prepare(fmt::format("SELECT {} FROM photos WHERE hash = ?1", kPhotoColumns));
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_id(1, hash); !b) return std::unexpected(b.error());
  // Carries two answers: the outer one says whether the step worked, the inner one whether there
  // is a row.
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<PhotoRow>();
  auto photo = photo_row(*st);
  if (!photo) return std::unexpected(photo.error());
  return std::optional<PhotoRow>(std::move(*photo));
}

// A hash without a row also succeeds and changes nothing, so success does not prove that the photo
// exists.
Result<void> Index::set_photo_status(const Hash32& hash, std::uint8_t status) {
  // The second condition keeps a call that changes nothing from touching
  // the row, and so from raising the change stamp.
  auto st = conn_.prepare("UPDATE photos SET status = ?2 WHERE hash = ?1 AND status <> ?2");
  if (!st) return std::unexpected(st.error());
  if (auto b = steps::all_of({st->bind_id(1, hash), st->bind_i64(2, status)}); !b) return b;
  return st->run();
}

namespace {

// Runs a query whose answer is whether it gives a row (or a nonzero first
// column, for EXISTS).
Result<bool> yes_no(Statement& st, bool by_value) {
  auto row = st.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  // EXISTS gives a row in either case, holding 0 or 1, so reading it without `by_value` would
  // answer yes even for an empty table.
  return by_value ? st.column_i64(0) != 0 : true;
}

}  // namespace

// Looks at photos of every status. A no rules out a stored photo of this size; a yes says nothing
// about equal content.
Result<bool> Index::photo_size_known(std::uint64_t size) {
  auto st = conn_.prepare("SELECT 1 FROM photos WHERE size = ?1 LIMIT 1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_u64(1, size); !b) return std::unexpected(b.error());
  return yes_no(*st, false);
}

// Rows of every status count, so this can be true while photo_totals gives zero.
Result<bool> Index::has_any_photo() {
  auto st = conn_.prepare("SELECT EXISTS(SELECT 1 FROM photos)");
  if (!st) return std::unexpected(st.error());
  return yes_no(*st, true);
}

Result<bool> Index::has_elsewhere_photos() {
  auto st = conn_.prepare("SELECT EXISTS(SELECT 1 FROM photos WHERE status = ?1)");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_i64(1, photo_status::kElsewhere); !b) return std::unexpected(b.error());
  return yes_no(*st, true);
}

// Photos in a status other than kHere add neither to the count nor to the bytes.
Result<PhotoTotals> Index::photo_totals() {
  auto st = conn_.prepare("SELECT COUNT(*), qor_sum_sat(size) FROM photos WHERE status = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_i64(1, photo_status::kHere); !b) return std::unexpected(b.error());
  return steps::totals(*st);
}

// A device without a photo in status kHere is absent from the list, not present with a zero. The
// order of the devices is not fixed.
Result<std::vector<DeviceTotal>> Index::device_totals() {
  auto st = conn_.prepare(
      "SELECT source_device, COUNT(*), MAX(received_ms) FROM photos WHERE status = ?1 AND "
      "source_device IS NOT "
      "NULL GROUP BY source_device");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_i64(1, photo_status::kHere); !b) return std::unexpected(b.error());
  std::vector<DeviceTotal> out;
  auto r = steps::for_each_row(*st, [&]() -> Result<void> {
    if (auto device = st->column_id<DeviceId>(0)) {
      out.push_back({*device, steps::count_of(st->column_i64(1)), st->column_i64(2)});
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// A hash without a row is absent from the map. A photo without a capture time gets
// 9223372036854775806, one below the largest signed 64-bit number, so it sorts behind ordinary
// times and still differs from a missing entry.
Result<std::map<Hash32, std::int64_t>> Index::capture_times(std::span<const Hash32> hashes) {
  std::map<Hash32, std::int64_t> out;
  if (hashes.empty()) return out;
  auto st =
      conn_.prepare("SELECT COALESCE(capture_ms, 9223372036854775806) FROM photos WHERE hash = ?1");
  if (!st) return std::unexpected(st.error());
  for (const auto& hash : hashes) {
    // One statement serves all hashes. It must be reset before each new binding, since SQLite
    // refuses to bind while a run is under way.
    if (auto r = st->reset(); !r) return std::unexpected(r.error());
    if (auto b = st->bind_id(1, hash); !b) return std::unexpected(b.error());
    auto r = steps::one_row(*st, [&] { out[hash] = st->column_i64(0); });
    if (!r) return std::unexpected(r.error());
  }
  return out;
}

// Sorts by the plain column, and SQLite puts NULL last in descending order, so photos without a
// capture time come at the end, even behind negative times. The filtered lists count them as time
// 0 instead.
Result<std::vector<PhotoRow>> Index::photos_with_status(std::uint8_t status) {
  auto st = conn_.prepare(
      fmt::format("SELECT {} FROM photos WHERE status = ?1 ORDER BY capture_ms DESC, hash DESC",
                  kPhotoColumns));
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_i64(1, status); !b) return std::unexpected(b.error());
  std::vector<PhotoRow> out;
  auto r = steps::for_each_row(*st, [&]() -> Result<void> {
    auto row = photo_row(*st);
    if (!row) return std::unexpected(row.error());
    out.push_back(std::move(*row));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Runs one query for each device and merges the results. An empty list of devices gives no hashes;
// it does not mean all devices.
Result<std::vector<Hash32>> Index::photos_with_status_from(std::uint8_t status,
                                                           std::span<const DeviceId> devices) {
  std::vector<Hash32> out;
  if (devices.empty()) return out;
  auto st = conn_.prepare(
      "SELECT hash FROM photos WHERE status = ?1 AND source_device = ?2 ORDER BY hash");
  if (!st) return std::unexpected(st.error());
  for (const auto& device : devices) {
    if (auto r = st->reset(); !r) return std::unexpected(r.error());
    if (auto b = steps::all_of({st->bind_i64(1, status), st->bind_id(2, device)}); !b) {
      return std::unexpected(b.error());
    }
    if (auto r = append_hashes(*st, out); !r) return std::unexpected(r.error());
  }
  // Each run is in order, but the runs joined together are not. Sorting also brings equal hashes
  // side by side, which std::unique needs; they arise when a device is named twice.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Keeps every status but the one, so a hash in the set need not have a file on this device.
Result<std::unordered_set<Hash32>> Index::hashes_not_deleted_here() {
  auto st = conn_.prepare("SELECT hash FROM photos WHERE status <> ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_i64(1, photo_status::kDeletedHere); !b) return std::unexpected(b.error());
  std::unordered_set<Hash32> out;
  auto r = steps::for_each_row(*st, [&]() -> Result<void> {
    if (auto h = st->column_id<Hash32>(0)) out.insert(*h);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// A photo whose `mime` is NULL is not counted, because NULL equals nothing in SQL.
Result<std::uint64_t> Index::count_present_with_mime(std::string_view mime) {
  auto st = conn_.prepare("SELECT COUNT(*) FROM photos WHERE status = ?1 AND mime = ?2");
  if (!st) return std::unexpected(st.error());
  if (auto b = steps::all_of({st->bind_i64(1, photo_status::kHere), st->bind_text(2, mime)}); !b) {
    return std::unexpected(b.error());
  }
  std::uint64_t n = 0;
  auto r = steps::one_row(*st, [&] { n = steps::count_of(st->column_i64(0)); });
  if (!r) return std::unexpected(r.error());
  return n;
}

// Looks at no status, and a hash without a row adds nothing. Callers must pass each hash once: a
// repeated one counts once within a batch but again in a later batch.
Result<std::uint64_t> Index::bytes_of(std::span<const Hash32> hashes) {
  // Each statement stays far below SQLite's limit on bound parameters.
  constexpr std::size_t kBatch = 500;
  // Stops at the largest unsigned number. The test further down compares the new sum with the room
  // left, because total + sum would already have wrapped.
  std::uint64_t total = 0;
  // 1200 hashes give batches of 500, 500 and 200; an empty span runs no statement and gives 0.
  for (std::size_t start = 0; start < hashes.size(); start += kBatch) {
    const auto batch = hashes.subspan(start, std::min(kBatch, hashes.size() - start));
    std::string sql = "SELECT qor_sum_sat(size) FROM photos WHERE hash IN (";
    for (std::size_t k = 0; k < batch.size(); ++k) {
      if (k > 0) sql += ", ";
      sql += fmt::format("?{}", k + 1);
    }
    sql += ")";
    auto st = conn_.prepare(sql);
    if (!st) return std::unexpected(st.error());
    // SQLite numbers parameters from 1, so entry k of the batch belongs to the "?k+1" written
    // above.
    for (std::size_t k = 0; k < batch.size(); ++k) {
      if (auto b = st->bind_id(static_cast<int>(k + 1), batch[k]); !b)
        return std::unexpected(b.error());
    }
    std::uint64_t sum = 0;
    auto r = steps::one_row(*st, [&] { sum = steps::count_of(st->column_i64(0)); });
    if (!r) return std::unexpected(r.error());
    // Sizes are stored at most INT64_MAX each; the sum of batches must not
    // wrap around.
    total = sum > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + sum;
  }
  return total;
}

}  // namespace qor_library::index
