/*
 * Checks move_folder, which drops the rows under the target folder, rewrites the paths under the
 * source folder and returns how many rows it moved. The two steps have to stand or fall together,
 * both alone and inside a caller's transaction, so some tests make the rewrite fail and then
 * compare the table with its state before.
 */
#include <gtest/gtest.h>

#include "rows_support.hpp"

namespace qor_library::index {
namespace {

using test::file_at;
using test::RowsTest;

// Starts each test with two files in A, one of which collides with B/x.jpg after a move to B, and
// one in AB, whose name merely begins like A.
class MoveFolder : public RowsTest {
 protected:
  void SetUp() override {
    FileRow x = file_at("A/x.jpg", file_state::kGone, file_area::kElsewhere);
    x.disk_name = std::vector<std::uint8_t>{'A', '/', 'x'};
    x_ = add(x);
    add(file_at("A/C/y.jpg"));
    add(file_at("B/x.jpg"));
    add(file_at("AB/z.jpg"));
  }
  std::string rows() {
    return cli("SELECT rel_path, state, area, quote(disk_name) FROM files ORDER BY rel_path");
  }
  // Makes every rewrite of a path fail.
  void refuse_updates() {
    exec(
        "CREATE TRIGGER test_refuse BEFORE UPDATE ON files BEGIN SELECT RAISE(ABORT, 'refused'); "
        "END");
  }
  static constexpr std::string_view kBefore =
      "A/C/y.jpg|1|1|NULL\nA/x.jpg|2|6|X'412F78'\nAB/z.jpg|1|1|NULL\nB/x.jpg|1|1|NULL";

  std::int64_t x_ = 0;
};

TEST_F(MoveFolder, DropsTheTargetsRowsThenRewritesTheSource) {
  // The count is of moved rows; the dropped B/x.jpg is not in it.
  EXPECT_EQ(index().move_folder("A", "B").value(), 2u);
  // Only the path changes; AB is outside A.
  EXPECT_EQ(rows(), "AB/z.jpg|1|1|NULL\nB/C/y.jpg|1|1|NULL\nB/x.jpg|2|6|X'412F78'");
  EXPECT_EQ(index().file_by_id(x_).value()->rel_path, "B/x.jpg");
}

TEST_F(MoveFolder, AFileNamedLikeTheFolderMovesToo) {
  add(file_at("A"));
  add(file_at("Zé"));
  EXPECT_EQ(index().move_folder("A", "Zé").value(), 3u);
  EXPECT_EQ(cli("SELECT rel_path FROM files ORDER BY rel_path"),
            "AB/z.jpg\nB/x.jpg\nZé\nZé/C/y.jpg\nZé/x.jpg");
  // Characters, not bytes, are cut off.
  EXPECT_EQ(index().move_folder("Zé", "Q").value(), 3u);
  EXPECT_EQ(cli("SELECT rel_path FROM files ORDER BY rel_path"),
            "AB/z.jpg\nB/x.jpg\nQ\nQ/C/y.jpg\nQ/x.jpg");
}

TEST_F(MoveFolder, ToItselfChangesNothingAndCounts) {
  // Dropping the target's rows first would delete the source here, as both are the same folder.
  EXPECT_EQ(index().move_folder("A", "A").value(), 2u);
  EXPECT_EQ(rows(), kBefore);
  EXPECT_EQ(index().move_folder("Nothing", "B").value(), 0u);
  // The target's rows go even when nothing comes.
  EXPECT_EQ(cli("SELECT COUNT(*) FROM files"), "3");
}

TEST_F(MoveFolder, AFailedRewriteKeepsTheTargetsRowsWithoutATransaction) {
  refuse_updates();
  auto r = index().move_folder("A", "B");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
  EXPECT_EQ(rows(), kBefore);
  // The savepoint is gone with the failure: the handle is out of any
  // transaction.
  EXPECT_TRUE(index().with_tx([](Index& ix) { return ix.delete_file(0); }));
}

TEST_F(MoveFolder, AFailedRewriteKeepsTheTargetsRowsInsideATransaction) {
  refuse_updates();
  // The failed move has to undo its own work only. The callback then returns success, so the
  // transaction commits with new.jpg in it and the four first rows unchanged.
  auto r = index().with_tx([](Index& ix) -> Result<void> {
    if (auto a = ix.insert_file(file_at("new.jpg")); !a) return std::unexpected(a.error());
    auto moved = ix.move_folder("A", "B");
    EXPECT_FALSE(moved);
    // The caller's transaction is still open and still has its own write.
    EXPECT_TRUE(ix.file_by_path("new.jpg").value());
    EXPECT_TRUE(ix.file_by_path("B/x.jpg").value());
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(rows(), std::string(kBefore) + "\nnew.jpg|1|1|NULL");
}

TEST_F(MoveFolder, InsideATransactionItCommitsWithIt) {
  auto r = index().with_tx([](Index& ix) { return ix.move_folder("A", "B"); });
  EXPECT_EQ(r.value(), 2u);
  EXPECT_EQ(cli("SELECT rel_path FROM files ORDER BY rel_path"), "AB/z.jpg\nB/C/y.jpg\nB/x.jpg");
}

}  // namespace
}  // namespace qor_library::index
