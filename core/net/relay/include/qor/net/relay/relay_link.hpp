#pragma once
// The node's relay link: which relay server, if any, the node's endpoint
// uses and offers to every dial. None means local-only. The URL moves
// between none and one URL only through the node's relay_enable and
// relay_disable; a change of URL passes through none.

#include <mutex>
#include <optional>
#include <string>

#include "qor/quic/relay.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_net::relay {

// How the node stands with its relay.
struct RelayState {
  enum class Kind : std::uint8_t { no_relay, connecting, connected, disconnected };

  Kind kind = Kind::no_relay;
  // disconnected: the text of the last failure.
  std::string failure;
  // disconnected: the server's reason when it refused this device.
  std::optional<std::string> refusal;

  friend bool operator==(const RelayState&, const RelayState&) = default;
};

class RelayLink {
 public:
  RelayLink() = default;
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;

  // The relay to offer beside the device's direct addresses; the same for
  // every device.
  std::optional<qor_quic::RelayUrl> dial_plan(const qor_record::ids::DeviceId& device) const;

  std::optional<qor_quic::RelayUrl> get() const;
  void set(qor_quic::RelayUrl url);
  // The URL in use, taken out: the link is local-only from now on.
  std::optional<qor_quic::RelayUrl> take();

 private:
  mutable std::mutex mu_;
  std::optional<qor_quic::RelayUrl> url_;
};

// The state of the relay `url` (none: no relay) in the endpoint's status
// list: an entry missing, connecting, or disconnected with neither a
// failure text nor a refusal is connecting.
RelayState state_in(const std::optional<qor_quic::RelayUrl>& url,
                    const qor_quic::RelayStatusList& status);

}  // namespace qor_net::relay
