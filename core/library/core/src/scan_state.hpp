#pragma once
// What scans remember between runs while the library is open. Nothing of
// it is stored: at open the sets and maps are empty and the flag false.
// Each item has a lock of its own, held only to copy or replace it.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>

namespace qor_library::core {

struct ScanState {
  // Files a scan deferred while their origin still had to be looked up in
  // the received list; their next read is a full one.
  std::mutex origin_pending_mu;
  std::unordered_set<std::string> origin_pending;
  // When a scan first saw each current leftover of a cut rename (wall ms).
  std::mutex leftovers_mu;
  std::map<std::string, std::int64_t> leftover_first_seen;
  // Set by a rebuild scan when the received list could not be trusted; the
  // scans after it then go on without the list's snapshot until close.
  std::mutex list_unusable_mu;
  bool list_unusable_since_rebuild = false;
  // Files without a photo whose first bytes showed no photo or video, by
  // (file row id, size, modification ms): one version of one file.
  std::mutex not_media_mu;
  std::set<std::tuple<std::int64_t, std::uint64_t, std::int64_t>> not_media;
};

}  // namespace qor_library::core
