// Row writes belong to the caller's transaction: a failure later in it
// takes them back.

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "photo_rows_support.hpp"
#include "qor/library/index/index.hpp"

namespace qor_library::index::rows_tx_test {
namespace {

using qor_record::ids::DeviceId;
using qor_record::ids::Hash32;
using test::photo_rows::Fresh;
using test::photo_rows::hash_of;
using test::photo_rows::photo_here;

// Four kinds of write succeed inside one transaction before its last statement fails, so each
// check afterwards looks for a leftover of one of them.
TEST(RowWrites, AFailedTransactionLeavesNoTrace) {
  Fresh f;
  f.must(f.index.upsert_photo(photo_here(hash_of(1))));
  const auto stamp = f.index.rows_stamp().value();
  const auto failed = test::photo_rows::in_write_tx(f.index, [](Index& index) -> Result<void> {
    PhotoRow replaced = photo_here(hash_of(1), 77);
    if (auto r = index.upsert_photo(replaced); !r) return r;
    if (auto r = index.upsert_photo(photo_here(hash_of(2))); !r) return r;
    // add_report yields a value on success, so its error has to be wrapped again to fit the
    // Result<void> returned here.
    if (auto r = index.add_report(report_kind::kMissingFile, hash_of(2), "a.jpg", 1); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = index.insert_album_link({"X", hash_of(2), "Albums/X/a.jpg"}); !r) return r;
    // The last statement fails.
    return index.conn().exec("INSERT INTO no_such_table VALUES (1)");
  });
  ASSERT_FALSE(failed.has_value());
  // The stamp is rolled back with the rows, so a failed transaction does not look like a change.
  EXPECT_EQ(f.index.rows_stamp().value(), stamp);
  EXPECT_EQ(f.index.photo(hash_of(1)).value()->size, 1000u);
  EXPECT_EQ(f.index.photo(hash_of(2)).value(), std::nullopt);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM reports"), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM album_links"), 0);

  // The same writes commit when nothing fails.
  const auto done = test::photo_rows::in_write_tx(f.index, [](Index& index) -> Result<void> {
    if (auto r = index.upsert_photo(photo_here(hash_of(2))); !r) return r;
    return index.insert_album_link({"X", hash_of(2), "Albums/X/a.jpg"});
  });
  ASSERT_TRUE(done.has_value());
  // One photo upsert raises the version by one; the album link adds nothing to it.
  EXPECT_EQ(f.index.rows_stamp().value().rows_version, stamp.rows_version + 1);
}

// SQLite's temporary files are unlinked as soon as they are made: the open
// descriptors of this process still name them.
int open_temporary_files() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error code, an entry that cannot be read is passed over instead of throwing.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    // Matches only the start of the name, because Linux adds " (deleted)" to the target of an
    // unlinked file.
    if (!ec && target.filename().string().starts_with("etilqs_")) ++n;
  }
  return n;
}

TEST(RowWrites, ALongTransactionOfPhotoRowsWritesNoTemporaryFile) {
  Fresh f;
  // Starts at -1 so that a count never taken cannot pass for zero files.
  int during = -1;
  const auto done = test::photo_rows::in_write_tx(f.index, [&](Index& index) -> Result<void> {
    for (std::uint32_t i = 0; i < 3000; ++i) {
      // Quotient and remainder give each i its own pair: 2999 becomes 183 and 11.
      if (auto r = index.upsert_photo(photo_here(
              hash_of(static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i / 256))));
          !r)
        return r;
    }
    // Counted while the transaction is still open, when such files would be in use.
    during = open_temporary_files();
    return {};
  });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(during, 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM photos"), 3000);
  // The version counts upserts, not transactions.
  EXPECT_EQ(f.index.rows_stamp().value().rows_version, 3000u);
}

}  // namespace
}  // namespace qor_library::index::rows_tx_test
