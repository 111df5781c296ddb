#pragma once
// The relays put on an endpoint: their order, the link to each and the
// status list callers watch. Callers on any thread change it; the links'
// status hooks write to it from their own strands, so all of it is under
// `mu`.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qor/async/watch.hpp"
#include "qor/quic/relay.hpp"
#include "qor/relay/tls.hpp"
#include "relay_link.hpp"

namespace qor_quic::detail {

class EndpointCore;

struct RelayTable {
  struct Entry {
    RelayUrl url;
    // None while links are off, or when the relay's certificate cannot be
    // checked.
    std::shared_ptr<RelayLink> link;
    // Tells a link's late status report from the report of a link put on
    // later for the same URL.
    std::uint64_t generation = 0;
  };

  std::mutex mu;
  std::vector<Entry> entries;  // in the order they were put on
  std::uint64_t next_generation = 1;
  qor_async::watch::Sender<RelayStatusList> status{
      qor_async::watch::channel<RelayStatusList>({}).first};

  // Whether relays get links at all.
  bool links_on = true;

  // What the links check a relay's certificate against: the system's store
  // and the extra anchors, read by the first link that needs them (on the
  // blocking pool), then kept for every link. A failure is not kept: the
  // next attempt reads again.
  struct TrustCache {
    std::mutex mu;
    std::optional<std::filesystem::path> anchors;
    std::shared_ptr<const qor_relay::ClientTrust> trust;
  };
  std::shared_ptr<TrustCache> trust_cache = std::make_shared<TrustCache>();
  RelayLink::TrustLoader trust_loader() const;

  // The link to `url`, when there is one that is up or trying.
  std::shared_ptr<RelayLink> link_of(const RelayUrl& url);
  // Takes every link off, for the endpoint's close; the caller stops them
  // outside the lock.
  std::vector<std::shared_ptr<RelayLink>> take_links();
};

// The address no socket sees that stands for the n-th (relay, peer) pair;
// 0 is the endpoint's own side of every relayed path.
SocketAddr synthetic_relay_addr(std::uint32_t n);

}  // namespace qor_quic::detail
