#pragma once
// Buckets of a replica list: per owner and year, or per owner and month,
// the number of distinct photos, their bytes and a digest of their hashes.
// Two lists are compared by digests only, so that equal libraries compare
// equal however their items are ordered or repeated.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "qor/library/replica/item.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::replica {

struct Bucket {
  BucketKey key;
  // Distinct hashes.
  std::uint64_t count = 0;
  // Every item's size, an item listed twice counted twice.
  std::uint64_t bytes = 0;
  // BLAKE3 of the distinct hashes in ascending order, 32 bytes each.
  qor_record::ids::Hash32 digest;

  bool operator==(const Bucket&) const = default;
};

enum class Level : std::uint8_t { year, month };

// An (owner, year) whose months are wanted.
using YearOf = std::pair<Owner, std::uint32_t>;

// The buckets of the items in ascending key order; none for no items. By
// month, a filter that is not empty keeps only items of its (owner, year)
// pairs; by year, the filter is not used.
std::vector<Bucket> buckets(std::span<const ReplicaItem> items, Level level,
                            std::span<const YearOf> filter = {});

// The keys, ascending and each once, of buckets that one list has and the
// other lacks or has with another digest. Counts and bytes are not compared.
std::vector<BucketKey> differing(std::span<const Bucket> a, std::span<const Bucket> b);

}  // namespace qor_library::replica
