// A full disk under the record folder reaches the record's caller as a
// full disk, told apart from any other failure of the disk.

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "record_fixture.hpp"

namespace qor_record::record {
namespace {

class RecordDiskFullTest : public testing::RecordFixture {};

TEST_F(RecordDiskFullTest, AFullDiskReachesTheCallerAsAFullDisk) {
  struct Case {
    int err;
    bool full;
  };
  for (const Case& c : {Case{ENOSPC, true}, Case{EDQUOT, true}, Case{EIO, false}}) {
    SCOPED_TRACE(c.err);
    std::filesystem::remove_all(folder);
    write_founding(1);
    auto r = dir_record();

    disk->arm(0, /*sticky=*/true, c.err);
    auto e = r.append(alice, notes(2, "a"), clock);
    disk->disarm();
    ASSERT_FALSE(e);
    ASSERT_EQ(e.error().kind(), AppendError::Kind::storage_failed);
    const store::StorageError* storage = e.error().storage();
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(storage->is_disk_full(), c.full);
    EXPECT_EQ(storage->cause(), std::error_code(c.err, std::generic_category()));
  }
}

}  // namespace
}  // namespace qor_record::record
