/*
 * Guards one optional URL with a mutex and hands out copies, so a caller's URL stays valid after
 * another thread sets or takes it. A separate pure function turns that URL and an endpoint's
 * status list into one state.
 */
#include "qor/net/relay/relay_link.hpp"

namespace qor_net::relay {

std::optional<qor_quic::RelayUrl> RelayLink::dial_plan(const qor_record::ids::DeviceId&) const {
  return get();
}

std::optional<qor_quic::RelayUrl> RelayLink::get() const {
  std::lock_guard lock(mu_);
  return url_;
}

void RelayLink::set(qor_quic::RelayUrl url) {
  std::lock_guard lock(mu_);
  url_ = std::move(url);
}

std::optional<qor_quic::RelayUrl> RelayLink::take() {
  std::lock_guard lock(mu_);
  return std::exchange(url_, std::nullopt);
}

RelayState state_in(const std::optional<qor_quic::RelayUrl>& url,
                    const qor_quic::RelayStatusList& status) {
  if (!url) return {};
  // Only the first entry for this URL decides: the break after the switch ends the search, and a
  // later duplicate isn't read.
  for (const auto& s : status) {
    if (s.url != *url) continue;
    switch (s.state) {
      case qor_quic::RelayStatus::State::connected: return {RelayState::Kind::connected, {}, {}};
      case qor_quic::RelayStatus::State::disconnected:
        // A refusal is no attempt still under way, even without a text.
        if (s.failure || s.refusal) {
          return {RelayState::Kind::disconnected, s.failure.value_or(*s.refusal), s.refusal};
        }
        break;
      case qor_quic::RelayStatus::State::connecting: break;
    }
    break;
  }
  return {RelayState::Kind::connecting, {}, {}};
}

}  // namespace qor_net::relay
