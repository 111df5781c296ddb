// The engine state's side of the network check: what the running node is
// doing, the page's answer through the cache of network answers, and the
// warm-up task that fills the cache whenever the node starts.
#include <stdexcept>

#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/net/addrbook/socket_addr.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/network_warmup.hpp"
#include "qor/state/engine/online.hpp"

namespace qor_state {

namespace nd = qor_net::check;
using nlohmann::json;

namespace network_warmup {

boost::asio::awaitable<void> run(qor_async::watch::Receiver<std::uint64_t> started, Warm warm) {
  // A node started before the task ran is warmed for at once.
  bool due = started.borrow_and_update() != 0;
  for (;;) {
    if (due) {
      // Marked seen before the read: starts during it give one more.
      started.borrow_and_update();
      const bool alive = co_await warm();
      if (!alive) co_return;
    }
    auto changed = co_await started.changed();
    if (!changed) co_return;
    due = true;
  }
}

}  // namespace network_warmup

namespace {

constexpr nd::Duration kNetworkMaxAge = std::chrono::seconds(15);
constexpr std::string_view kNetworkTarget = "qor_api::state";

}  // namespace

std::optional<nd::Listening> EngineState::listening_now() const {
  auto installed = installed_node();
  if (!installed) return std::nullopt;
  nd::Listening l;
  const auto bound = installed->node.bound_addrs();
  l.port = bound.empty() ? 0 : bound.front().port();
  for (const auto& a : installed->node.announce_addrs()) {
    l.addresses.push_back(qor_net::addrbook::addr_text(a));
  }
  return l;
}

bool EngineState::mdns_registered_now() const {
  std::lock_guard lock(inner_mu_);
  return inner_.installed && inner_.installed->mdns && inner_.installed->mdns->is_registered();
}

json EngineState::network_diagnostics_read() const {
  if (seams_.network_reading) seams_.network_reading();
  auto listening = listening_now();
  const bool registered = mdns_registered_now();
  return nd::diagnostics(static_cast<std::uint64_t>(now_ms()), listening, registered,
                         nd::local_network::send_probe,
                         seams_.network_firewall ? seams_.network_firewall
                                                 : nd::firewall::Ask(nd::firewall::ask_firewalld));
}

json EngineState::network_diagnostics(bool force) {
  auto listening = listening_now();
  const std::uint16_t key = listening ? listening->port : 0;
  auto answer = network_cache_->get(key, force, kNetworkMaxAge, network_read());
  // What is cheap to know is always of this call; only the slow checks may
  // come from the cache.
  answer["listening"] = {{"port", key},
                         {"addresses", listening ? json(listening->addresses) : json::array()}};
  answer["mdns"]["registered"] = mdns_registered_now();
  answer["checked_ms"] = now_ms();
  return answer;
}

void EngineState::warm_network_diagnostics() {
  auto listening = listening_now();
  network_cache_->warm(listening ? listening->port : 0, network_read());
}

nd::SlowCache::Read EngineState::network_read() const {
  // The cache's background refresh may outlive the engine state: it holds
  // only a weak handle, and a read for a state that is gone stores nothing.
  std::weak_ptr<const EngineState> weak = weak_from_this();
  return [weak] {
    auto s = weak.lock();
    if (!s) throw std::runtime_error("the engine state is gone");
    return s->network_diagnostics_read();
  };
}

boost::asio::awaitable<void> EngineState::watch_network_warmup() {
  // Subscribed on the calling task, so that no start after this call is
  // missed; the task holds the state only while a warm-up runs.
  auto started = node_generation();
  std::weak_ptr<EngineState> weak = weak_from_this();
  network_warmup::Warm warm = [weak]() -> boost::asio::awaitable<bool> {
    auto s = weak.lock();
    if (!s) co_return false;
    const auto from = s->config().clock->wall_ms();
    // Made outside the co_await: g++ 12 destroys captures made in its
    // operand twice.
    auto step = [s] { s->warm_network_diagnostics(); };
    auto r = co_await qor_async::run_blocking(std::move(step));
    if (r) {
      const auto now = s->config().clock->wall_ms();
      const auto took = now >= from ? now - from : 0;
      qor_applog::info(kNetworkTarget, "network diagnostics: warm-up read finished",
                       {qor_applog::num("took_ms", took)});
    } else {
      qor_applog::warn(kNetworkTarget, "network diagnostics: warm-up read failed",
                       {qor_applog::text("error", r.error().message())});
    }
    co_return true;
  };
  return network_warmup::run(std::move(started), std::move(warm));
}

const std::shared_ptr<qor_net::check::SlowCache>& EngineState::network_cache() const {
  return network_cache_;
}

}  // namespace qor_state
