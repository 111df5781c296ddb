/*
 * Keeps bytes that must wait, one per author and sequence number. A new place is refused once the
 * total or the author's limit is reached, but replacing what a place holds is let through, as the
 * map does not grow.
 */
#include <algorithm>

#include "qor/record/family/record/record.hpp"

namespace qor_record::record {

bool FamilyRecord::hold(const DeviceId& author, std::uint64_t seq,
                        std::shared_ptr<const std::vector<std::uint8_t>> bytes, HoldReason reason,
                        std::uint64_t now_ms, std::optional<DeviceId> from) {
  const HeldKey key{author, seq};
  auto it = held_.find(key);
  if (it == held_.end()) {
    if (held_.size() >= kHeldTotal) return false;
    // Counting is only needed once the record holds that many in all.
    if (held_.size() >= kHeldPerAuthor) {
      const auto first = held_.lower_bound({author, 0});
      std::size_t count = 0;
      for (auto i = first; i != held_.end() && i->first.first == author && count < kHeldPerAuthor;
           ++i)
        ++count;
      if (count >= kHeldPerAuthor) return false;
    }
  }
  std::uint64_t since = now_ms;
  // The same bytes keep their earlier time: held at 100 and offered again at 500, they stay at
  // 100.
  if (it != held_.end() && it->second.bytes && bytes && *it->second.bytes == *bytes) {
    since = std::min(it->second.since_ms, now_ms);
  }
  held_.insert_or_assign(key, HeldEntry{author, std::move(bytes), seq, since, reason, from});
  return true;
}

}  // namespace qor_record::record
