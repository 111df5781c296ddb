/*
 * Checks a relay address and keeps the node's relay in step with it. The parser accepts http and
 * https addresses and returns the trimmed text or a reason for refusal. The coroutine reads the
 * configured address, sets the relay up when the address has changed, waits a short while for it
 * to connect, and records the outcome in the shared state. A refusal also sets a retry time, and
 * passes before that time do nothing.
 */
#include "qor/engine/runloop/relay.hpp"

#include <cctype>

#include "qor/applog/event.hpp"
#include "qor/async/time.hpp"
#include "qor/engine/runloop/running_engine.hpp"

namespace qor_engine {

namespace {

bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::expected<RelayAddress, std::string> parse_relay_address(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  if (s.empty()) return std::unexpected("empty address");
  // The scheme is whatever precedes the first colon, so "relay.example:443" has the scheme
  // "relay.example" and is refused as neither http nor https.
  const auto colon = s.find(':');
  const std::string_view scheme =
      colon == std::string_view::npos ? std::string_view() : s.substr(0, colon);
  bool scheme_ok = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme.front())) != 0;
  for (char c : scheme) {
    scheme_ok = scheme_ok && (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' ||
                              c == '-' || c == '.');
  }
  if (!scheme_ok) return std::unexpected("relative URL without a base");
  const std::string lowered = lower(scheme);
  if (lowered != "http" && lowered != "https")
    return std::unexpected("the scheme is not http or https");
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return std::unexpected("no host after the scheme");
  rest.remove_prefix(2);
  // The authority ends at the first slash, question mark or hash; with none of them, it is all the
  // rest.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected("a relay address carries no user");
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    // For "[::1]" close is 4, so the 3 characters between the brackets are checked. This looks at
    // characters only, not at the address's structure.
    for (char c : host.substr(1, close - 1)) {
      if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') {
        return std::unexpected("invalid IPv6 address");
      }
    }
    if (close == 1) return std::unexpected("invalid IPv6 address");
    std::string_view after = host.substr(close + 1);
    // The brackets stay on the host, which is how the domain character check below knows to pass
    // over it.
    host = host.substr(0, close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::unexpected("invalid domain character");
      port = after.substr(1);
    }
  } else if (const auto p = host.rfind(':'); p != std::string_view::npos) {
    // Splitting at the last colon leaves any earlier one in the host, where host_char refuses it.
    port = host.substr(p + 1);
    host = host.substr(0, p);
  }
  if (host.empty()) return std::unexpected("empty host");
  if (!host.starts_with('[')) {
    for (char c : host) {
      if (!host_char(c)) return std::unexpected("invalid domain character");
    }
  }
  // Being longer than the host means a colon was there, so "host:" with nothing after it is
  // refused, while "host" alone passes.
  if (authority.size() > host.size()) {
    // At most 5 digits keep the value to 99999, so the sum cannot overflow before the range check.
    if (port.empty() || port.size() > 5) return std::unexpected("invalid port number");
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::unexpected("invalid port number");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::unexpected("invalid port number");
  }
  return RelayAddress{std::string(s)};
}

// Both pointers are taken by value, so the coroutine's frame keeps the state and clock alive
// across each sleep.
asio::awaitable<void> relay_sync(std::shared_ptr<EngineCalls> state, qor_clock::SharedClock clock) {
  const std::string url = state->relay_url();
  if (url.empty()) co_return;
  const auto node = state->node();
  if (!node) co_return;
  if (clock->wall_ms() < state->relay_retry_ms()) co_return;

  auto relay = parse_relay_address(url);
  if (!relay) {
    qor_applog::warn("qor_api::state::relay_client", "the relay address is not usable",
                     {qor_applog::text("error", "not a relay address: " + relay.error())});
    state->set_relay_block("bad_relay_address");
    co_return;
  }
  // An unchanged address leaves the running relay alone. The new text is stored last, so that the
  // next pass finds it equal.
  if (node->relay_address() != relay->text) {
    node->relay_disable();
    node->insert_relay(*relay);
    node->set_relay_address(relay->text);
    qor_applog::info("qor_net::relay", "relay set up on the endpoint");
  }

  // A fresh relay connection needs a moment; "connecting" after the
  // deadline is left as it is.
  const auto deadline = clock->monotonic().saturating_add(kRelaySettle);
  RelayState now = node->relay_state();
  // The wait is measured on the monotonic clock, so a change of the wall clock cannot stretch or
  // shorten it.
  while (now.kind == RelayState::Kind::connecting && clock->monotonic() < deadline) {
    co_await qor_async::sleep(clock, kRelayPoll);
    now = node->relay_state();
  }
  switch (now.kind) {
    case RelayState::Kind::connected: state->set_relay_block(std::nullopt); break;
    case RelayState::Kind::refused:
      node->relay_disable();
      // The retry time is wall time because the check at the top compares it with wall_ms.
      state->set_relay_retry_ms(clock->wall_ms() + kRelayRefusedMs);
      state->set_relay_block("relay_refused");
      break;
    case RelayState::Kind::none:
    // With no verdict yet, the block recorded earlier stays as it is.
    case RelayState::Kind::connecting: break;
  }
}

}  // namespace qor_engine
