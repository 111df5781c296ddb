#pragma once
// Relay servers as the endpoint knows them: the address of one (`RelayUrl`)
// and the status of the endpoint's link to each relay put on it.
//
// Each relay put on an endpoint gets a link (src/relay_link.hpp) over
// qor_relay_tls. Through a relay, each (relay, peer) pair stands behind an
// address no socket sees (src/relay_table.hpp), so the QUIC machine is the
// same on every path.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor_quic {

// The address of a relay server: "https://" host [":" port] path. The host
// is a DNS name (lower-cased), a dotted IPv4 address or a bracketed IPv6
// address; the port 443 unless given; the path "/" unless given. No user,
// query or fragment.
class RelayUrl {
 public:
  // The URL, or why the text is none.
  static std::expected<RelayUrl, std::string> parse(std::string_view text);

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  const std::string& path() const { return path_; }
  // The one text form: parsing it gives this URL again. The port is shown
  // only when it is not 443.
  std::string text() const;

  friend bool operator==(const RelayUrl&, const RelayUrl&) = default;
  friend auto operator<=>(const RelayUrl&, const RelayUrl&) = default;

 private:
  RelayUrl() = default;
  std::string host_;
  std::uint16_t port_ = 443;
  std::string path_ = "/";
};

// The endpoint's link to one relay it was given.
struct RelayStatus {
  enum class State : std::uint8_t { connecting, connected, disconnected };

  RelayUrl url;
  State state = State::connecting;
  // disconnected: the text of the last failure, when there is one.
  std::optional<std::string> failure;
  // disconnected: the server's reason when it refused this device.
  std::optional<std::string> refusal;

  friend bool operator==(const RelayStatus&, const RelayStatus&) = default;
};

using RelayStatusList = std::vector<RelayStatus>;

}  // namespace qor_quic
