#include <gtest/gtest.h>

#include "record_fixture.hpp"

namespace qor_record::record {
namespace {

class RecordWriteFailureTest : public testing::RecordFixture {};

TEST_F(RecordWriteFailureTest, AFailedStorageLeavesMemoryAsItWas) {
  store::LoadedLogs loaded;
  loaded.chains[root.id()] = founding(1);
  auto failing =
      std::make_unique<testing::FailingStorage>(std::make_unique<store::MemoryStorage>(memory));
  auto* gate = failing.get();
  auto r = FamilyRecord::open(identity, std::move(failing), std::move(loaded), 0,
                              testing::record_registry());
  ASSERT_TRUE(r.append(alice, notes(1), clock));
  const auto before_state = r.state();
  const auto before_hlc = r.latest_hlc();
  const auto before_disk = memory.snapshot();

  gate->fail_next = 1;
  clock.advance(std::chrono::milliseconds(3));
  auto e = r.append(alice, notes(2, "x"), clock);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), AppendError::Kind::storage_failed);
  EXPECT_EQ(e.error().message(), "log storage failed: write: No space left on device");
  EXPECT_EQ(r.log(alice.id()).size(), 1u);
  EXPECT_EQ(r.state(), before_state);
  EXPECT_EQ(r.latest_hlc(), before_hlc);
  EXPECT_EQ(memory.snapshot(), before_disk);

  // The next append builds the same places again.
  auto again = r.append(alice, notes(2, "x"), clock);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].seq(), 2u);
  EXPECT_NE(r.state().slot("note/x1"), nullptr);
}

// A failure at each file step of an append: memory is either the old
// record or the new one, and the record folder, read again, always gives
// exactly what memory holds.
TEST_F(RecordWriteFailureTest, EveryFileStepFailingKeepsMemoryAndDiskTogether) {
  for (bool sticky : {false, true}) {
    for (std::size_t k = 0;; ++k) {
      SCOPED_TRACE(::testing::Message() << (sticky ? "sticky " : "") << "step " << k);
      std::filesystem::remove_all(folder);
      write_founding(1);
      auto r = dir_record();
      ASSERT_TRUE(r.append(alice, notes(2, "a"), clock));
      const auto own_before = r.log(alice.id()).size();

      disk->arm(k, sticky);
      auto e = r.append(alice, notes(3, "b"), clock);
      const bool hit = disk->failed();
      disk->disarm();
      EXPECT_EQ(r.log(alice.id()).size(), own_before + (e ? 3 : 0));
      if (!e) {
        EXPECT_EQ(e.error().kind(), AppendError::Kind::storage_failed);
        EXPECT_EQ(r.state().slot("note/b0"), nullptr);
      }
      // Whatever the storage does next (write or refuse), memory follows it.
      auto next = r.append(alice, notes(1, "c"), clock);
      auto reopened = dir_record();
      const auto mem = hashes(r.log(alice.id()));
      const auto disk = hashes(reopened.log(alice.id()));
      if (disk.size() == mem.size()) {
        expect_same(r, reopened);
      } else {
        // The one known gap: the disk failed mid-append and also refused to
        // cut the frames back, and the part written happened to hold whole
        // frames. They are valid own entries and come back at the next open.
        ASSERT_TRUE(sticky);
        ASSERT_FALSE(e);
        ASSERT_LE(disk.size(), mem.size() + 3);
        EXPECT_TRUE(std::equal(mem.begin(), mem.end(), disk.begin()));
        for (std::size_t i = mem.size(); i < disk.size(); ++i) {
          EXPECT_TRUE(reopened.log(alice.id())[i].body().get_text(0)->starts_with("b"));
        }
      }
      if (next) {
        EXPECT_EQ(reopened.log(alice.id()).back().hash(), next->front().hash());
      }
      if (!hit) break;
    }
  }
}

// A new log written whole (the first entries of an author) fails as a
// whole: nothing of it is kept, in memory or on disk.
TEST_F(RecordWriteFailureTest, AFirstWriteFailingAtAnyStepLeavesNoLog) {
  for (std::size_t k = 0;; ++k) {
    SCOPED_TRACE(::testing::Message() << "step " << k);
    std::filesystem::remove_all(folder);
    write_founding(1);
    auto r = dir_record();
    disk->arm(k);
    auto e = r.append(alice, notes(2), clock);
    const bool hit = disk->failed();
    disk->disarm();
    EXPECT_EQ(r.log(alice.id()).size(), e ? 2u : 0u);
    expect_same(r, dir_record());
    if (!hit) break;
  }
}

}  // namespace
}  // namespace qor_record::record
