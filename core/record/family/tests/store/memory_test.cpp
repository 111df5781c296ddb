/*
 * Drives the in-memory store through its append, replace, single, tag and branch calls and checks
 * what a snapshot then holds. Logs and branches come back as encoded log files, so the tests
 * decode them with `logfile::scan` or compare them byte for byte with `logfile::encode_file`. The
 * tests take a new snapshot after a change before they look at its effect.
 */
#include <gtest/gtest.h>

#include "../support/signed_entries.hpp"
#include "qor/record/family/store/files.hpp"
#include "qor/record/family/store/memory.hpp"
#include "qor/record/formats/logfile.hpp"

namespace qor_record::store {
namespace {

using testing::make_chain;
using testing::test_family;
using testing::TestSigner;

class MemoryStorageTest : public ::testing::Test {
 protected:
  TestSigner alice{1};
  std::vector<entry::Entry> chain = make_chain(alice, 4);
  MemoryStorage storage;
  FamilyId family = test_family();

  // Passes false as the last argument because these logs start at seq 1; the branch test passes
  // true for a header that starts later.
  std::vector<entry::Entry> scan(const Bytes& bytes) {
    auto s = logfile::scan(bytes, family, alice.id(), false);
    EXPECT_TRUE(s);
    EXPECT_EQ(s->end, logfile::ScanEnd::clean);
    return s ? s->entries : std::vector<entry::Entry>{};
  }
};

TEST_F(MemoryStorageTest, EmptyAppendMakesAHeaderOnlyLog) {
  // An append without entries still creates the log, and its bytes are the header with no frame
  // after it.
  ASSERT_TRUE(storage.append(family, alice.id(), {}));
  const auto logs = storage.snapshot().logs;
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs.at(alice.id()).size(), logfile::kHeaderSize);
}

TEST_F(MemoryStorageTest, TwoAppendsMakeOneLogInCallOrder) {
  ASSERT_TRUE(storage.append(family, alice.id(), std::span(chain).first(1)));
  ASSERT_TRUE(storage.append(family, alice.id(), std::span(chain).subspan(1)));
  // The appends bring seq 1, then seqs 2 to 4. Equality with one encoding of the whole chain shows
  // that the second append adds no second header.
  const auto log = storage.snapshot().logs.at(alice.id());
  logfile::LogHeader h;
  h.family = family;
  h.author = alice.id();
  EXPECT_EQ(log, logfile::encode_file(h, chain));
  EXPECT_EQ(scan(log).size(), 4u);
}

TEST_F(MemoryStorageTest, ReplaceRewritesTheWholeLog) {
  ASSERT_TRUE(storage.append(family, alice.id(), chain));
  ASSERT_TRUE(storage.replace(family, alice.id(), std::span(chain).first(2)));
  EXPECT_EQ(scan(storage.snapshot().logs.at(alice.id())).size(), 2u);
}

TEST_F(MemoryStorageTest, SinglesReplaceDropOnlyEqualAndSetAsideAlwaysAdds) {
  TestSigner bob(2);
  const auto other = make_chain(bob, 1);  // another entry, same seq as chain[0]
  ASSERT_TRUE(storage.put_single(family, chain[0]));
  ASSERT_TRUE(storage.put_single(family, chain[0]));
  EXPECT_EQ(storage.snapshot().singles.size(), 1u);

  // Same author and seq, other bytes: nothing removed.
  const auto forged = testing::make_entry(alice, nullptr, {testing::kWall + 50, 0});
  // Both entries are alice's seq 1, but the clock (`kWall` + 50 against `kWall`) and the body
  // differ. Dropping without a match still reports success.
  ASSERT_TRUE(storage.drop_single(family, forged));
  EXPECT_EQ(storage.snapshot().singles.size(), 1u);

  // Set aside something never stored, twice: kept twice.
  ASSERT_TRUE(storage.set_aside_single(family, other[0]));
  ASSERT_TRUE(storage.set_aside_single(family, other[0]));
  auto in = storage.snapshot();
  // Bob's entry also has seq 1, yet alice's stored single stays.
  EXPECT_EQ(in.singles.size(), 1u);
  ASSERT_EQ(in.set_aside_singles.size(), 2u);

  // A second put keeps the second bytes; setting it aside removes it.
  ASSERT_TRUE(storage.put_single(family, forged));
  ASSERT_TRUE(storage.set_aside_single(family, forged));
  in = storage.snapshot();
  // `forged` took the place of `chain[0]`, so moving it away leaves nothing behind.
  EXPECT_TRUE(in.singles.empty());
  EXPECT_EQ(in.set_aside_singles.back(), Bytes(forged.bytes().begin(), forged.bytes().end()));
}

TEST_F(MemoryStorageTest, TagsAndBranches) {
  const Tag t = Tag::of(chain[1]);
  ASSERT_TRUE(storage.set_aside_tag(family, alice.id(), t));  // never stored: still kept aside
  ASSERT_TRUE(storage.put_tag(family, alice.id(), t));
  ASSERT_TRUE(storage.put_tags_checked(family, alice.id()));
  auto in = storage.snapshot();
  EXPECT_EQ(in.tags.size(), 1u);
  EXPECT_EQ(in.set_aside_tags.size(), 1u);
  EXPECT_TRUE(in.tags_checked.contains(alice.id()));
  // This time the tag is stored, so it leaves `tags`, and the equal copy set aside earlier does
  // not absorb it: 1 + 1 = 2.
  ASSERT_TRUE(storage.set_aside_tag(family, alice.id(), t));
  in = storage.snapshot();
  EXPECT_TRUE(in.tags.empty());
  EXPECT_EQ(in.set_aside_tags.size(), 2u);

  // `chain[2]` and `chain[3]` carry seqs 3 and 4, so the branch starts at 3 and links back to the
  // hash of `chain[1]`, seq 2.
  record::LostBranch b{{chain[2], chain[3]}, alice.id(), 3, chain[1].hash()};
  ASSERT_TRUE(storage.put_branch(family, b));
  // The shorter branch must get the same file name, so the second put overwrites the first: one
  // branch remains, holding only seq 3.
  b.entries.pop_back();
  ASSERT_TRUE(storage.put_branch(family, b));
  in = storage.snapshot();
  ASSERT_EQ(in.branches.size(), 1u);
  const auto& [name, bytes] = *in.branches.begin();
  EXPECT_EQ(name, branch_file_name(b));
  auto s = logfile::scan(bytes, family, alice.id(), true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->entries.size(), 1u);
  EXPECT_EQ(s->header.first_seq, 3u);
  EXPECT_EQ(s->header.prev, chain[1].hash());
}

TEST_F(MemoryStorageTest, CopiesShareContent) {
  MemoryStorage copy = storage;
  ASSERT_TRUE(copy.put_tags_checked(family, alice.id()));
  EXPECT_TRUE(storage.snapshot().tags_checked.contains(alice.id()));
}

}  // namespace
}  // namespace qor_record::store
