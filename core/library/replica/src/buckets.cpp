/*
 * Groups items in a map ordered by bucket key, then reduces each group to its distinct hashes and
 * digests them. Map order gives the ascending output, and sorting the hashes makes the digest
 * independent of item order. `differing` looks up each list's keys in the other and compares the
 * digests.
 */
#include "qor/library/replica/buckets.hpp"

#include <algorithm>
#include <map>

#include "qor/record/formats/hasher.hpp"

namespace qor_library::replica {

namespace {

using qor_record::ids::Hash32;

struct Gathered {
  std::vector<Hash32> hashes;
  std::uint64_t bytes = 0;
};

// The test subtracts so that it can't wrap itself: with `a` two below the maximum and `b` 3, 3 > 2
// gives the maximum.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace

std::vector<Bucket> buckets(std::span<const ReplicaItem> items, Level level,
                            std::span<const YearOf> filter) {
  std::vector<YearOf> wanted;
  if (level == Level::month) {
    wanted.assign(filter.begin(), filter.end());
    // `binary_search` below needs sorted pairs, and callers may pass them in any order.
    std::sort(wanted.begin(), wanted.end());
  }
  std::map<BucketKey, Gathered> by_key;
  for (const ReplicaItem& item : items) {
    BucketKey key = item.bucket_key();
    if (level == Level::year) {
      key.month = 0;
    } else if (!wanted.empty() &&
               !std::binary_search(wanted.begin(), wanted.end(), YearOf{key.owner, key.year})) {
      continue;
    }
    Gathered& g = by_key[key];
    g.hashes.push_back(item.hash);
    g.bytes = add_saturating(g.bytes, item.size);
  }

  std::vector<Bucket> out;
  out.reserve(by_key.size());
  for (auto& [key, g] : by_key) {
    std::sort(g.hashes.begin(), g.hashes.end());
    // `unique` drops only neighbouring repeats, so the sort must come first.
    g.hashes.erase(std::unique(g.hashes.begin(), g.hashes.end()), g.hashes.end());
    qor_record::crypto::Hasher hasher;
    for (const Hash32& h : g.hashes) hasher.update(std::span<const std::uint8_t>(h.bytes));
    out.push_back(Bucket{key, g.hashes.size(), g.bytes, hasher.finalize()});
  }
  return out;
}

std::vector<BucketKey> differing(std::span<const Bucket> a, std::span<const Bucket> b) {
  std::map<BucketKey, Hash32> in_a;
  std::map<BucketKey, Hash32> in_b;
  for (const Bucket& x : a) in_a.insert_or_assign(x.key, x.digest);
  for (const Bucket& x : b) in_b.insert_or_assign(x.key, x.digest);
  std::vector<BucketKey> keys;
  for (const auto& [key, digest] : in_a) {
    const auto other = in_b.find(key);
    if (other == in_b.end() || other->second != digest) keys.push_back(key);
  }
  for (const auto& [key, digest] : in_b) {
    if (!in_a.contains(key)) keys.push_back(key);
  }
  // Keys found only in `b` were appended after those of `a`, so the list isn't yet ascending.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace qor_library::replica
