/*
 * Checks bucket lists and their comparison on small made-up items whose hashes come from a number.
 * Expected digests are worked out separately, by hashing the sorted hashes as one string or by
 * running b3sum on a file of them. The comparison tests build their lists with `buckets` and then
 * alter a list or its items, so they rely on the grouping that the earlier tests check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "qor/library/replica/buckets.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

using namespace qor_library::replica;
using qor_record::ids::Hash32;

namespace {

// Equal numbers give equal hashes, so a test lists a photo twice by repeating its number.
Hash32 hash_of(int n) { return qor_record::crypto::blake3_256("photo " + std::to_string(n)); }

// A `person` of 0 leaves the item without a person, which gives the all-zero owner. Any other
// value fills every id byte, so owners sort by that number.
ReplicaItem item(int n, std::uint64_t size, std::optional<std::string> local,
                 std::uint8_t person = 0) {
  ReplicaItem i;
  i.hash = hash_of(n);
  i.size = size;
  i.capture_local = std::move(local);
  if (person != 0) {
    qor_record::ids::PersonId p;
    p.bytes.fill(person);
    i.person = p;
  }
  return i;
}

// Repeats are not removed here, so the caller must pass distinct hashes to match a bucket's
// digest.
Hash32 digest_of(std::vector<Hash32> hashes) {
  std::sort(hashes.begin(), hashes.end());
  std::string bytes;
  for (const auto& h : hashes)
    bytes.append(reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size());
  return qor_record::crypto::blake3_256(bytes);
}

TEST(Buckets, ARepeatedHashCountsOnceAndItsBytesTwice) {
  // The two days differ but share a month, so both items land in one bucket: one distinct hash,
  // and 100 + 100 = 200 bytes.
  const std::vector<ReplicaItem> items = {item(1, 100, "2023-07-01"), item(1, 100, "2023-07-02")};
  const auto got = buckets(items, Level::month);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, (BucketKey{{}, 2023, 7}));
  EXPECT_EQ(got[0].count, 1u);
  EXPECT_EQ(got[0].bytes, 200u);
  EXPECT_EQ(got[0].digest,
            qor_record::crypto::blake3_256(std::span<const std::uint8_t>(hash_of(1).bytes)));
}

TEST(Buckets, ByYearAndByMonthInKeyOrder) {
  // Each size is a different power of two, so a sum shows which items went into it. Items 1 and 2
  // make up the last year bucket, with 1 + 2 = 3 bytes.
  const std::vector<ReplicaItem> items = {
      item(1, 1, "2023-07-01", 2), item(2, 2, "2023-08-01", 2),  item(3, 4, "2022-08-01", 2),
      item(4, 8, "2023-07-09", 1), item(5, 16, std::nullopt, 1), item(6, 32, "bad"),
  };
  const auto years = buckets(items, Level::year);
  std::vector<BucketKey> keys;
  for (const auto& b : years) keys.push_back(b.key);
  Owner one, two;
  one.fill(1);
  two.fill(2);
  EXPECT_EQ(keys, (std::vector<BucketKey>{
                      {{}, 0, 0}, {one, 0, 0}, {one, 2023, 0}, {two, 2022, 0}, {two, 2023, 0}}));
  EXPECT_EQ(years.back().count, 2u);
  EXPECT_EQ(years.back().bytes, 3u);
  EXPECT_EQ(years.back().digest, digest_of({hash_of(1), hash_of(2)}));

  const auto months = buckets(items, Level::month);
  keys.clear();
  for (const auto& b : months) keys.push_back(b.key);
  EXPECT_EQ(keys, (std::vector<BucketKey>{{{}, 0, 0},
                                          {one, 0, 0},
                                          {one, 2023, 7},
                                          {two, 2022, 8},
                                          {two, 2023, 7},
                                          {two, 2023, 8}}));

  // The filter keeps only the years asked for, and only by month.
  const std::vector<YearOf> filter = {{two, 2023}, {one, 1999}};
  // The filter is deliberately out of order, since `buckets` has to sort it before searching. Its
  // 1999 pair matches no item and adds no empty bucket.
  const auto filtered = buckets(items, Level::month, filter);
  keys.clear();
  for (const auto& b : filtered) keys.push_back(b.key);
  EXPECT_EQ(keys, (std::vector<BucketKey>{{two, 2023, 7}, {two, 2023, 8}}));
  EXPECT_EQ(buckets(items, Level::year, filter), years);

  EXPECT_TRUE(buckets({}, Level::year).empty());
}

TEST(Buckets, DigestsDoNotDependOnItemOrder) {
  std::vector<ReplicaItem> items;
  // Numbers 250 to 299 repeat hashes 0 to 49, but one month later: hash 0 is in 2024-01 as item 0
  // and in 2024-02 as item 250. A hash counts once in each bucket that holds it.
  for (int n = 0; n < 300; ++n)
    items.push_back(item(n % 250, 10, "2024-0" + std::to_string(1 + n % 3) + "-01"));
  const auto first = buckets(items, Level::month);
  std::mt19937 rng(3);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(items.begin(), items.end(), rng);
    // Equality covers key, count, bytes and digest, and the order of the buckets too.
    EXPECT_EQ(buckets(items, Level::month), first);
  }
}

// Another implementation of BLAKE3 must give the same digest for the same
// hashes, or two computers would never agree.
TEST(Buckets, DigestEqualsB3sumOfTheSortedDistinctHashes) {
  if (!qor_testkit::have_tool("/usr/bin/b3sum")) GTEST_SKIP() << "b3sum is not installed";
  std::vector<ReplicaItem> items;
  // Forty consecutive numbers modulo 17 cover every remainder at least twice, so 17 distinct
  // hashes remain. The shared date puts them all in one bucket.
  for (int n = 40; n > 0; --n) items.push_back(item(n % 17, 1, "2020-05-05"));
  std::vector<Hash32> distinct;
  for (const auto& i : items) distinct.push_back(i.hash);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::string bytes;
  for (const auto& h : distinct) bytes.append(reinterpret_cast<const char*>(h.bytes.data()), 32);
  qor_testkit::TempDir dir("qor-replica");
  qor_testkit::write_file(dir.path() / "hashes", bytes);

  const auto got = buckets(items, Level::year);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].count, 17u);
  const auto run = qor_testkit::run_command("/usr/bin/b3sum --no-names '" +
                                            (dir.path() / "hashes").string() + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  // The first 64 characters are the 32-byte digest in hex; the cut drops the line end after it.
  EXPECT_EQ(run.out.substr(0, 64), got[0].digest.text());
}

TEST(Differing, ComparesDigestsOnlyAndReportsOneSidedBuckets) {
  const std::vector<ReplicaItem> items = {item(1, 5, "2023-01-01"), item(2, 5, "2023-02-01"),
                                          item(3, 5, "2023-03-01")};
  const auto a = buckets(items, Level::month);
  EXPECT_TRUE(differing(a, a).empty());

  // The same hashes with other sizes: equal digests, other bytes.
  auto b = a;
  b[0].bytes += 1000;
  b[0].count += 1;
  EXPECT_TRUE(differing(a, b).empty());

  // January keeps its hash, February has another one, March is missing and April is new, so the
  // last three are reported and January is not.
  std::vector<ReplicaItem> other = {item(1, 5, "2023-01-01"), item(9, 5, "2023-02-01"),
                                    item(4, 5, "2023-04-01")};
  const auto c = buckets(other, Level::month);
  EXPECT_EQ(differing(a, c), (std::vector<BucketKey>{{{}, 2023, 2}, {{}, 2023, 3}, {{}, 2023, 4}}));
  EXPECT_EQ(differing(c, a), differing(a, c));
  // Against an empty list every bucket is one-sided, so all keys come back.
  EXPECT_EQ(differing(a, {}),
            (std::vector<BucketKey>{{{}, 2023, 1}, {{}, 2023, 2}, {{}, 2023, 3}}));
}

}  // namespace
