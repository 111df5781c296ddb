#pragma once
// Helpers of the row query tests: a fresh index in a temporary folder,
// photo rows and hashes made from small numbers, and raw file rows.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "qor/library/index/index.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "support.hpp"

namespace qor_library::index::test {
// Kept apart from the file-row helpers (rows_support.hpp), whose names are
// the same with other meanings, so that no test program links two bodies of
// one inline function. Not an inline namespace: the two headers meet in one
// unity batch, where `test::hash_of` would name both.
namespace photo_rows {

using qor_record::ids::DeviceId;
using qor_record::ids::Hash32;
using qor_record::ids::PersonId;

// A hash whose bytes all hold `n` but the first, which holds `lead`.
inline Hash32 hash_of(std::uint8_t n, std::uint8_t lead = 0) {
  Hash32 h;
  h.bytes.fill(n);
  h.bytes[0] = lead;
  return h;
}

inline PersonId person_of(std::uint8_t n) {
  PersonId p;
  p.bytes.fill(n);
  return p;
}

inline DeviceId device_of(std::uint8_t n) {
  DeviceId d;
  d.bytes.fill(n);
  return d;
}

// A photo here with every field set.
inline PhotoRow photo_here(const Hash32& hash, std::uint64_t size = 1000) {
  PhotoRow row;
  row.hash = hash;
  row.size = size;
  row.person = person_of(1);
  row.source_device = device_of(2);
  row.source = photo_source::kPhone;
  row.media = 1;
  row.mime = "image/jpeg";
  row.original_name = "IMG_0001.JPG";
  row.capture_ms = 1'714'550'400'000;  // 2024-05-01T08:00:00Z
  row.capture_local = "2024-05-01T10:00:00.000";
  row.capture_offset_min = 120;
  row.capture_source = 1;
  row.lat_e7 = 480'000'000;
  row.lon_e7 = 110'000'000;
  row.width = 4032;
  row.height = 3024;
  row.duration_ms = std::nullopt;
  row.received_ms = 1'714'560'000'000;
  row.status = photo_status::kHere;
  row.gps_corrected = true;
  return row;
}

// An index in its own temporary folder.
struct Fresh {
  qor_testkit::TempDir dir{"qor-index-rows"};
  std::filesystem::path path = dir.path() / "index.sqlite";
  Index index = open_ok(path).first;

  void must(Result<void> r) { ASSERT_TRUE(r.has_value()) << r.error().message(); }
  void exec(std::string_view sql) {
    auto r = index.conn().exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message() << " in " << sql;
  }
  // A file row; the path and hash are bound.
  void add_file(std::string_view rel_path, const Hash32& hash, int area, int state) {
    auto st = index.conn().prepare(
        "INSERT INTO files (rel_path, area, size, mtime_ms, hash, state, scan_gen, first_seen_ms) "
        "VALUES (?1, ?2, 1, 1, ?3, ?4, 1, 1)");
    ASSERT_TRUE(st.has_value());
    must(st->bind_text(1, rel_path));
    must(st->bind_i64(2, area));
    must(st->bind_id(3, hash));
    must(st->bind_i64(4, state));
    must(st->run());
  }
  std::uint64_t rows_version() { return index.rows_stamp().value().rows_version; }
  std::int64_t count(std::string_view sql) {
    return index.conn().query_i64(sql).value().value_or(-1);
  }
};

// Runs `op` in one write transaction (BEGIN IMMEDIATE … COMMIT), rolling
// back when it fails, as the library's writes do.
template <class F>
Result<void> in_write_tx(Index& index, F&& op) {
  if (auto r = index.conn().exec("BEGIN IMMEDIATE"); !r) return r;
  Result<void> r = op(index);
  if (!r) {
    (void)index.conn().exec("ROLLBACK");
    return r;
  }
  if (auto c = index.conn().exec("COMMIT"); !c) {
    (void)index.conn().exec("ROLLBACK");
    return c;
  }
  return {};
}

}  // namespace photo_rows
}  // namespace qor_library::index::test
