/*
 * Runs the photo row reads and writes of an `Index` against a real SQLite file, a new one for each
 * test. Rows go in through `upsert_photo`, or through raw SQL where a test needs a value the typed
 * row cannot hold, and come back through the query under test. What was stored is checked with
 * plain SQL counts, so a write and a read that err alike do not hide each other. Expected sums,
 * orders and stamps are worked out from the small rows listed in each test.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "photo_rows_support.hpp"
#include "qor/library/index/index.hpp"

namespace qor_library::index::photo_rows_test {
namespace {

using qor_record::ids::DeviceId;
using qor_record::ids::Hash32;
using test::photo_rows::device_of;
using test::photo_rows::Fresh;
using test::photo_rows::hash_of;
using test::photo_rows::photo_here;

TEST(PhotoRows, WrittenRowReadsBackWholeAndReplacesAsAWhole) {
  Fresh f;
  PhotoRow row = photo_here(hash_of(1));
  // `photo_here` leaves the duration empty; setting it puts a value through that column too.
  row.duration_ms = 12'345;
  f.must(f.index.upsert_photo(row));
  EXPECT_EQ(f.index.photo(row.hash).value(), row);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM photos WHERE source_camera IS NULL"), 1);

  // The second write leaves nothing of the first: absent fields become NULL.
  PhotoRow bare;
  // The same hash makes this a replacement of the first row, not a second one.
  bare.hash = row.hash;
  bare.size = 5;
  bare.source = photo_source::kCamera;
  bare.original_name = "b.jpg";
  bare.capture_source = 7;
  bare.status = photo_status::kElsewhere;
  // The first write left this column NULL, so it is filled by hand here; otherwise the count below
  // would hold even if a replacement kept old values.
  f.exec("UPDATE photos SET source_camera = x'01'");
  f.must(f.index.upsert_photo(bare));
  EXPECT_EQ(f.index.photo(row.hash).value(), bare);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM photos WHERE source_camera IS NULL AND person IS NULL"),
            1);
  // An unknown hash is a successful read with no row, not an error.
  EXPECT_EQ(f.index.photo(hash_of(2)).value(), std::nullopt);
}

TEST(PhotoRows, StoredValuesOutsideTheFieldsConvertOrFail) {
  Fresh f;
  // SQLite integers are signed 64-bit, so the largest unsigned size has to be held at INT64_MAX on
  // the way in; a plain cast would store -1.
  PhotoRow row = photo_here(hash_of(1), std::numeric_limits<std::uint64_t>::max());
  row.duration_ms = std::numeric_limits<std::uint64_t>::max();
  f.must(f.index.upsert_photo(row));
  EXPECT_EQ(f.count("SELECT size FROM photos"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(f.count("SELECT duration_ms FROM photos"), std::numeric_limits<std::int64_t>::max());

  // Values that read as something else.
  f.exec(
      "UPDATE photos SET size = -5, duration_ms = -1, person = zeroblob(15), source_device = "
      "zeroblob(33), "
      "gps_corrected = 7");
  // Negative amounts read as 0 instead of wrapping to huge unsigned numbers, and ids of 15 or 33
  // bytes read as absent, neither padded nor cut.
  auto read = f.index.photo(row.hash).value().value();
  EXPECT_EQ(read.size, 0u);
  EXPECT_EQ(read.duration_ms, std::optional<std::uint64_t>(0));
  EXPECT_EQ(read.person, std::nullopt);
  EXPECT_EQ(read.source_device, std::nullopt);
  EXPECT_TRUE(read.gps_corrected);

  // A short hash, or none, reads as zeros.
  f.exec(
      "INSERT INTO photos (hash, size, source, media, original_name, capture_source, received_ms, "
      "status) "
      "VALUES (x'0102', 1, 1, 1, 'n.jpg', 7, 1, 1)");
  // The inserted row has no capture time, so the list puts it last, which is why `back()` finds
  // it.
  auto rows = f.index.photos_with_status(photo_status::kHere).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.back().hash, Hash32{});
  // A literal NULL stands in the hash's place, the first column; the others follow in the order
  // `photo_row` takes them.
  auto st = f.index.conn().prepare(
      "SELECT NULL, size, person, source_device, source, media, mime, original_name, capture_ms, "
      "capture_local, "
      "capture_offset_min, capture_source, lat_e7, lon_e7, width, height, duration_ms, "
      "received_ms, status, "
      "gps_corrected FROM photos WHERE hash = x'0102'");
  ASSERT_TRUE(st.has_value() && st->step().value());
  EXPECT_EQ(photo_row(*st).value().hash, Hash32{});

  // Values that fail the read of the row.
  struct Case {
    const char* set;
  };
  // Each number lies just or well outside its field. Cut to the field's width they would pass as
  // plausible values: 256 in eight bits is 0, 300 is 44, and 4294967296 in 32 bits is 0. The read
  // has to fail instead.
  for (const Case& c : {Case{"width = 4294967296"}, Case{"height = -1"}, Case{"status = 256"},
                        Case{"source = -1"}, Case{"capture_offset_min = 2147483648"},
                        Case{"media = 300"}, Case{"capture_source = 1000"}}) {
    SCOPED_TRACE(c.set);
    // The savepoint confines each bad value to its own case, so a failure is due to that column
    // alone.
    f.exec("SAVEPOINT s");
    f.exec(std::string("UPDATE photos SET ") + c.set + " WHERE hash IS NOT NULL");
    auto bad = f.index.photo(row.hash);
    ASSERT_FALSE(bad.has_value());
    ASSERT_NE(bad.error().get_if<IndexError::Sqlite>(), nullptr);
    EXPECT_EQ(sqlite_primary(bad.error()), sqlite_code::kMismatch);
    // ROLLBACK TO undoes the change but leaves the savepoint open; RELEASE closes it before the
    // next case opens its own.
    f.exec("ROLLBACK TO s; RELEASE s");
  }
  EXPECT_TRUE(f.index.photo(row.hash).value().has_value());
}

TEST(PhotoRows, StatusChangeRaisesTheStampOnlyWhenTheStatusChanges) {
  Fresh f;
  f.must(f.index.upsert_photo(photo_here(hash_of(1))));
  const auto before = f.rows_version();
  // Neither call changes a row: the first sets the status already held, the second names a hash
  // that is not stored. Both still succeed.
  f.must(f.index.set_photo_status(hash_of(1), photo_status::kHere));
  f.must(f.index.set_photo_status(hash_of(9), photo_status::kMissing));
  EXPECT_EQ(f.rows_version(), before);
  f.must(f.index.set_photo_status(hash_of(1), photo_status::kDeletedHere));
  EXPECT_EQ(f.rows_version(), before + 1);
  EXPECT_EQ(f.index.photo(hash_of(1)).value()->status, photo_status::kDeletedHere);
}

TEST(PhotoRows, CaptureTimesLeaveOutUnknownAndPutUndatedLast) {
  Fresh f;
  f.must(f.index.upsert_photo(photo_here(hash_of(1))));
  PhotoRow undated = photo_here(hash_of(2));
  undated.capture_ms.reset();
  f.must(f.index.upsert_photo(undated));
  const std::vector<Hash32> asked = {hash_of(1), hash_of(3), hash_of(2)};
  const auto times = f.index.capture_times(asked).value();
  // The unknown hash 3 has no entry, while the undated photo gets INT64_MAX - 1, which sorts it
  // after the dated one.
  const std::map<Hash32, std::int64_t> want = {{hash_of(1), 1'714'550'400'000},
                                               {hash_of(2), 9'223'372'036'854'775'806}};
  EXPECT_EQ(times, want);
  EXPECT_TRUE(f.index.capture_times({}).value().empty());
}

TEST(PhotoRows, HashesFromDevicesAreSortedWithoutRepeats) {
  Fresh f;
  const struct {
    std::uint8_t hash;
    std::uint8_t device;
    std::uint8_t status;
  } rows[] = {{9, 1, 1}, {3, 1, 1}, {5, 2, 1}, {7, 2, 3}, {4, 3, 1}};
  for (const auto& r : rows) {
    PhotoRow p = photo_here(hash_of(r.hash));
    p.source_device = device_of(r.device);
    p.status = r.status;
    f.must(f.index.upsert_photo(p));
  }
  // Device 2 is named twice, yet its photo must come back once.
  const std::vector<DeviceId> devices = {device_of(2), device_of(1), device_of(2)};
  EXPECT_EQ(f.index.photos_with_status_from(photo_status::kHere, devices).value(),
            (std::vector<Hash32>{hash_of(3), hash_of(5), hash_of(9)}));
  EXPECT_EQ(f.index.photos_with_status_from(photo_status::kMissing, devices).value(),
            std::vector<Hash32>{hash_of(7)});
  // No devices means no photos, not a query without a device condition.
  EXPECT_TRUE(f.index.photos_with_status_from(photo_status::kHere, {}).value().empty());
}

TEST(PhotoRows, BytesOfSumsAcrossBatches) {
  Fresh f;
  // 1,001 photos of sizes 1 to 1,001: the batches hold 500, 500 and 1.
  std::vector<Hash32> hashes;
  std::uint64_t want = 0;
  for (int k = 1; k <= 1001; ++k) {
    // The low byte fills the hash and the high byte leads it, so all 1,001 differ: 1 gives lead 0
    // and fill 1, 257 gives lead 1 and fill 1.
    Hash32 h = hash_of(static_cast<std::uint8_t>(k & 0xff), static_cast<std::uint8_t>(k >> 8));
    f.must(f.index.upsert_photo(photo_here(h, static_cast<std::uint64_t>(k))));
    hashes.push_back(h);
    want += static_cast<std::uint64_t>(k);
  }
  EXPECT_EQ(f.index.bytes_of(hashes).value(), want);
  // A photo in two batches counts twice, a repeat within one batch once;
  // an unknown hash adds nothing.
  auto across = hashes;
  // Index 500 opens the second batch, so the first photo (size 1) is now in two batches and the
  // one of size 501 in none.
  across[500] = hashes[0];
  // Leads run only from 0 to 3, so 0xff matches no photo. The sum becomes 501,501 - 501 + 1 -
  // 1,001 = 500,000.
  across[1000] = hash_of(0, 0xff);
  EXPECT_EQ(f.index.bytes_of(across).value(), want - 501 + 1 - 1001);
  const std::vector<Hash32> twice = {hashes[0], hashes[0]};
  EXPECT_EQ(f.index.bytes_of(twice).value(), 1u);
  EXPECT_EQ(f.index.bytes_of({}).value(), 0u);
}

TEST(PhotoRows, TotalsAndLookUps) {
  Fresh f;
  EXPECT_FALSE(f.index.has_any_photo().value());
  const struct {
    std::uint8_t hash;
    std::uint64_t size;
    std::uint8_t status;
    std::optional<std::uint8_t> device;
    std::int64_t received_ms;
    const char* mime;
  } rows[] = {
      {1, 100, 1, 1, 10, "image/heic"},
      {2, 200, 1, 1, 30, "image/jpeg"},
      {3, 400, 1, std::nullopt, 50, "image/heic"},
      {4, 800, 3, 1, 90, "image/heic"},
      {5, 1600, 4, 2, 90, "image/jpeg"},
  };
  for (const auto& r : rows) {
    PhotoRow p = photo_here(hash_of(r.hash), r.size);
    p.status = r.status;
    p.source_device = r.device ? std::optional(device_of(*r.device)) : std::nullopt;
    p.received_ms = r.received_ms;
    p.mime = r.mime;
    f.must(f.index.upsert_photo(p));
  }
  // A device BLOB of another length is not a device.
  f.exec(
      "INSERT INTO photos (hash, size, source_device, source, media, original_name, "
      "capture_source, "
      "received_ms, status) VALUES (zeroblob(32), 1, zeroblob(31), 1, 1, 'x', 7, 1, 1)");
  EXPECT_TRUE(f.index.has_any_photo().value());
  EXPECT_FALSE(f.index.has_elsewhere_photos().value());
  // 100 + 200 + 400 + 1: the row with the malformed device still counts here, the rows of status 3
  // and 4 do not.
  EXPECT_EQ(f.index.photo_totals().value(), (PhotoTotals{4, 701}));
  // Device 1 has two present photos, the later received at 30; its missing photo's 90 must not
  // show. Device 2 has none present and gets no entry.
  EXPECT_EQ(f.index.device_totals().value(), (std::vector<DeviceTotal>{{device_of(1), 2, 30}}));
  EXPECT_EQ(f.index.count_present_with_mime("image/heic").value(), 2u);
  // Size 800 belongs only to the missing photo, so a size is known whatever that status says.
  EXPECT_TRUE(f.index.photo_size_known(800).value());
  EXPECT_FALSE(f.index.photo_size_known(801).value());
  const auto kept = f.index.hashes_not_deleted_here().value();
  // Six rows less the one deleted here; the missing photo stays in the set.
  EXPECT_EQ(kept.size(), 5u);
  EXPECT_FALSE(kept.contains(hash_of(5)));
  f.must(f.index.set_photo_status(hash_of(5), photo_status::kElsewhere));
  EXPECT_TRUE(f.index.has_elsewhere_photos().value());
}

TEST(PhotoRows, StatusListIsNewestFirstWithUndatedLast) {
  Fresh f;
  const struct {
    std::uint8_t hash;
    std::optional<std::int64_t> capture_ms;
  } rows[] = {{1, 50}, {2, std::nullopt}, {3, 70}, {4, 50}, {5, -10}};
  for (const auto& r : rows) {
    PhotoRow p = photo_here(hash_of(r.hash));
    p.capture_ms = r.capture_ms;
    f.must(f.index.upsert_photo(p));
  }
  std::vector<Hash32> order;
  const auto listed = f.index.photos_with_status(photo_status::kHere).value();
  for (const auto& p : listed) order.push_back(p.hash);
  EXPECT_EQ(order,
            (std::vector<Hash32>{hash_of(3), hash_of(4), hash_of(1), hash_of(5), hash_of(2)}));
  EXPECT_TRUE(f.index.photos_with_status(photo_status::kMissing).value().empty());
}

// Sizes are stored at most INT64_MAX each; totals over two such rows hold
// at the top of the range instead of failing as an overflow.
TEST(PhotoRows, TotalsOfHugeSizesSaturate) {
  Fresh f;
  constexpr auto kTop = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (std::uint8_t n : {1, 2}) {
    f.must(f.index.upsert_photo(photo_here(hash_of(n), std::numeric_limits<std::uint64_t>::max())));
  }
  f.must(f.index.upsert_photo(photo_here(hash_of(3), 5)));
  // The sum stops at the top while the count stays exact.
  EXPECT_EQ(f.index.photo_totals().value(), (PhotoTotals{3, kTop}));
  const Hash32 both[] = {hash_of(1), hash_of(2)};
  EXPECT_EQ(f.index.bytes_of(both).value(), kTop);
  const Hash32 small[] = {hash_of(3)};
  // A sum within range is untouched, even with the huge rows in the table.
  EXPECT_EQ(f.index.bytes_of(small).value(), 5u);
  f.exec("DELETE FROM photos");
  // SQL's SUM over no rows is NULL; the totals must give it as 0.
  EXPECT_EQ(f.index.photo_totals().value(), (PhotoTotals{0, 0}));
}

}  // namespace
}  // namespace qor_library::index::photo_rows_test
