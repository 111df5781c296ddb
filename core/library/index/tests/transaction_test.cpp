#include <gtest/gtest.h>
#include <sqlite3.h>

#include "rows_support.hpp"

namespace qor_library::index {
namespace {

using test::file_at;
using test::RowsTest;

constexpr int kConstraintCommitHook = 19 | (2 << 8);

class Transactions : public RowsTest {
 protected:
  std::string paths() { return cli("SELECT rel_path FROM files ORDER BY rel_path"); }
};

TEST_F(Transactions, CommitsTheOperationsWrites) {
  auto r = index().with_tx([](Index& ix) -> Result<std::int64_t> {
    if (auto a = ix.insert_file(file_at("a.jpg")); !a) return a;
    return ix.insert_file(file_at("b.jpg"));
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(index().file_by_path("b.jpg").value()->id, *r);
  EXPECT_EQ(paths(), "a.jpg\nb.jpg");
}

TEST_F(Transactions, AFailingOperationRollsBackAndGivesItsError) {
  auto r = index().with_tx([](Index& ix) -> Result<void> {
    if (auto a = ix.insert_file(file_at("a.jpg")); !a) return std::unexpected(a.error());
    return std::unexpected(IndexError(IndexError::Invalid{"stop"}));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid: stop");
  EXPECT_EQ(index().file_by_path("a.jpg").value(), std::nullopt);
  EXPECT_EQ(paths(), "");
  // The handle is out of the transaction: the next one begins.
  EXPECT_TRUE(index().with_tx([](Index& ix) { return ix.delete_file(1); }));
}

TEST_F(Transactions, ARefusedCommitRollsBackAndGivesTheCommitsError) {
  {
    test::RefuseCommits refuse;
    auto r = index().with_tx([](Index& ix) { return ix.insert_file(file_at("a.jpg")); });
    ASSERT_FALSE(r);
    const auto* e = r.error().get_if<IndexError::Sqlite>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, kConstraintCommitHook) << e->text;
  }
  EXPECT_EQ(paths(), "");
  EXPECT_TRUE(index().with_tx([](Index& ix) { return ix.insert_file(file_at("b.jpg")); }));
  EXPECT_EQ(paths(), "b.jpg");
}

// A deferred constraint makes COMMIT fail while the transaction stays
// open: only the roll-back after it lets the handle work again.
TEST_F(Transactions, ACommitThatLeavesTheTransactionOpenIsRolledBack) {
  exec(
      "PRAGMA foreign_keys = ON; CREATE TABLE parent (id INTEGER PRIMARY KEY); "
      "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  auto r = index().with_tx([](Index& ix) -> Result<void> {
    if (auto a = ix.insert_file(file_at("a.jpg")); !a) return std::unexpected(a.error());
    return ix.conn().exec("INSERT INTO child VALUES (7)");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(primary_code(r.error().get_if<IndexError::Sqlite>()->code), 19);
  EXPECT_EQ(paths(), "");
  EXPECT_TRUE(index().with_tx([](Index& ix) { return ix.insert_file(file_at("b.jpg")); }));
  EXPECT_EQ(paths(), "b.jpg");
}

TEST_F(Transactions, NeverNest) {
  bool inner_ran = false;
  auto r = index().with_tx([&](Index& ix) -> Result<void> {
    if (auto a = ix.insert_file(file_at("a.jpg")); !a) return std::unexpected(a.error());
    auto inner = ix.with_tx([&](Index&) -> Result<void> {
      inner_ran = true;
      return {};
    });
    EXPECT_FALSE(inner);
    EXPECT_EQ(sqlite_primary(inner.error()), sqlite_code::kError);
    return {};
  });
  EXPECT_TRUE(r);
  EXPECT_FALSE(inner_ran);
  // The failed inner BEGIN left the outer transaction alone.
  EXPECT_EQ(paths(), "a.jpg");
}

TEST_F(Transactions, AReadSeesOneStateAndReportsItsRollBack) {
  add(file_at("a.jpg"));
  auto [count, rolled_back] = index().read_tx_checked([](Index& ix) -> Result<std::int64_t> {
    return ix.conn().query_i64("SELECT COUNT(*) FROM files").value().value();
  });
  EXPECT_EQ(count.value(), 1);
  EXPECT_TRUE(rolled_back);

  // An operation that ends the transaction itself makes the ROLLBACK fail.
  auto [ended, rolled_back2] =
      index().read_tx_checked([](Index& ix) { return ix.conn().exec("COMMIT"); });
  EXPECT_TRUE(ended);
  EXPECT_FALSE(rolled_back2);

  // A failed BEGIN is the result, without the operation, and counts as
  // rolled back.
  exec("BEGIN");
  bool ran = false;
  auto [failed, rolled_back3] = index().read_tx_checked([&](Index&) -> Result<void> {
    ran = true;
    return {};
  });
  EXPECT_FALSE(failed);
  EXPECT_TRUE(rolled_back3);
  EXPECT_FALSE(ran);
  exec("ROLLBACK");
}

// A statement stopped part-way by SQLite's progress handler, or by an
// interrupt of our own, leaves a handle that still rolls back: the read
// says so, and the handle is out of the transaction and writes again.
TEST_F(Transactions, AnInterruptedStatementStillRollsBack) {
  for (int i = 0; i < 50; ++i) add(file_at("f" + std::to_string(i) + ".jpg"));
  struct Stop {
    bool on = true;
  } stop;
  auto* db = index().conn().raw();
  enum class How { progress_handler, interrupt_handle };
  for (const How how : {How::progress_handler, How::interrupt_handle}) {
    SCOPED_TRACE(how == How::progress_handler ? "progress handler" : "interrupt handle");
    auto [result, rolled_back] = index().read_tx_checked([&](Index& ix) -> Result<void> {
      auto st = ix.conn().prepare("SELECT a.id FROM files a, files b, files c");
      if (!st) return std::unexpected(st.error());
      if (auto row = st->step(); !row) return std::unexpected(row.error());
      if (how == How::progress_handler) {
        ::sqlite3_progress_handler(
            db, 1, [](void* arg) { return static_cast<Stop*>(arg)->on ? 1 : 0; }, &stop);
      } else {
        ix.conn().interrupt_handle()->interrupt();
      }
      // The statement stays part-way, as a caller that gives up on the
      // first failure leaves it.
      auto row = st->run();
      if (!row) return std::unexpected(row.error());
      return {};
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().get_if<IndexError::Sqlite>()->code & 0xff, SQLITE_INTERRUPT);
    EXPECT_TRUE(rolled_back);
    EXPECT_FALSE(index().conn().in_transaction());
    if (how == How::interrupt_handle) break;  // an interrupt of ours is for good
    EXPECT_TRUE(index().with_tx([](Index& ix) { return ix.delete_file(1); }));
    EXPECT_FALSE(index().conn().in_transaction());
  }
  stop.on = false;
}

}  // namespace
}  // namespace qor_library::index
