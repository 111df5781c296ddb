// A copy's checks against a real family: its genesis found by the root
// key, the record rebuilt from entries in any order and with repeats, and
// the copies refused that hold no genesis or do not make their sender a
// member. And the count of refusals with its wake-ups.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <random>

#include "qor/async/task.hpp"
#include "qor/net/recordsync/exchange.hpp"
#include "qor/net/recover/copy.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/family/store/memory.hpp"

namespace qor_net::recover {
namespace {

using testfamily::TestFamily;

recordsync::CopiedEntries copied(const TestFamily& f) {
  recordsync::CopiedEntries out;
  for (const auto& [who, chain] : f.chains()) {
    for (const auto& e : chain) out[who].emplace_back(e.bytes().begin(), e.bytes().end());
  }
  return out;
}

RootKey root_of(const TestFamily& f) { return f.root.public_key(); }

std::expected<FamilyRecord, NetError> rebuild(const TestFamily& f,
                                              const recordsync::CopiedEntries& entries,
                                              const DeviceId& sender) {
  return copy_into_record(entries, f.genesis->family(), root_of(f), sender,
                          std::make_unique<qor_record::store::MemoryStorage>(),
                          testfamily::id_of(testfamily::key(0x71)), f.clock->wall_ms());
}

std::optional<qor_record::ids::Hash32> hash_of(const std::optional<Entry>& e) {
  if (!e) return std::nullopt;
  return e->hash();
}

msg::Digest digest_of(const FamilyRecord& r) {
  return msg::summary_digest(recordsync::summary_logs(r));
}

TEST(CopyGenesis, FoundByTheRootKeyOrTheLogItGives) {
  TestFamily f;
  f.bulk(f.viewer, 3);
  const auto entries = copied(f);
  const auto family = f.genesis->family();
  EXPECT_EQ(hash_of(copy_genesis(entries, family, root_of(f))), hash_of(f.genesis));
  // A root key that is not the one the family id derives from: the log of
  // the key that is.
  const RootKey other = testfamily::key(0x33).public_key();
  EXPECT_EQ(hash_of(copy_genesis(entries, family, other)), hash_of(f.genesis));
  // Another family's id: no log gives it.
  TestFamily g({.root_seed = 0x09});
  EXPECT_EQ(hash_of(copy_genesis(entries, g.genesis->family(), root_of(g))), std::nullopt);
  // The genesis broken, or missing, or behind bytes that do not decode.
  auto broken = entries;
  auto& root_log = broken.at(TestFamily::id(f.root));
  root_log.front().back() ^= 0x01;
  EXPECT_EQ(hash_of(copy_genesis(broken, family, root_of(f))), std::nullopt);
  auto junk_first = entries;
  auto& log = junk_first.at(TestFamily::id(f.root));
  log.insert(log.begin(), std::vector<std::uint8_t>{0xff, 0x00});
  EXPECT_EQ(hash_of(copy_genesis(junk_first, family, root_of(f))), hash_of(f.genesis));
  auto none = entries;
  none.erase(TestFamily::id(f.root));
  EXPECT_EQ(hash_of(copy_genesis(none, family, root_of(f))), std::nullopt);
}

TEST(CopyIntoRecord, EntriesInAnyOrderWithRepeatsReachTheRecordOnce) {
  TestFamily f;
  f.bulk(f.viewer, 40, 7);
  f.bulk(f.home, 5);
  auto entries = copied(f);
  std::mt19937 rng(7);
  for (auto& [who, list] : entries) {
    const auto again = list;  // every entry twice
    list.insert(list.end(), again.begin(), again.end());
    std::ranges::shuffle(list, rng);
    list.push_back({0x01, 0x02});  // does not decode
  }
  auto r = rebuild(f, entries, TestFamily::id(f.home));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(digest_of(*r), digest_of(f.whole()));
  EXPECT_EQ(r->state(), f.whole().state());
  EXPECT_EQ(r->identity().genesis, f.genesis->hash());
  EXPECT_EQ(r->chains().at(TestFamily::id(f.viewer)).size(), 40u);
}

TEST(CopyIntoRecord, RefusedCopies) {
  TestFamily f;
  const auto entries = copied(f);
  const DeviceId stranger = testfamily::id_of(testfamily::key(0x66));
  // Every entry stored, and still the sender is nobody.
  auto r = rebuild(f, entries, stranger);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "family record: the copy does not make its sender a member");
  EXPECT_EQ(r.error().error_code(), codes::ErrorCode::internal);

  auto without = entries;
  without.erase(TestFamily::id(f.root));
  r = rebuild(f, without, TestFamily::id(f.home));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "family record: the copy holds no genesis of this family");

  // The home removed: it no longer makes itself a member.
  f.write(f.root, {TestFamily::removal(TestFamily::id(f.home))});
  r = rebuild(f, copied(f), TestFamily::id(f.home));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "family record: the copy does not make its sender a member");
}

TEST(Refusals, EachNoteWakesOneWaitAndOneIsKept) {
  qor_async::asio::io_context ioc;
  Refusals refusals;
  auto waiting = qor_async::spawn(ioc.get_executor(), refusals.refused());
  ioc.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(waiting.is_finished());
  refusals.note();
  ioc.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(waiting.is_finished());
  EXPECT_EQ(refusals.count(), 1u);

  // Two notes while nobody waits: the next wait ends at once, the one after
  // it waits.
  refusals.note();
  refusals.note();
  EXPECT_EQ(refusals.count(), 3u);
  auto first = qor_async::spawn(ioc.get_executor(), refusals.refused());
  ioc.restart();
  ioc.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(first.is_finished());
  auto second = qor_async::spawn(ioc.get_executor(), refusals.refused());
  ioc.restart();
  ioc.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second.is_finished());
  refusals.note();
  ioc.restart();
  ioc.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(second.is_finished());
  EXPECT_EQ(refusals.count(), 4u);
}

}  // namespace
}  // namespace qor_net::recover
