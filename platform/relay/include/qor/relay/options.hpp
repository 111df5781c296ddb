#pragma once
// The options of the `qor-relay` program.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qor_relay {

struct RelayOptions {
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::address_v4::any(), 443};
  std::filesystem::path certificate;
  std::filesystem::path key;
  std::optional<std::filesystem::path> allow_list;
  // Packet bytes each client may send a second; 0: no cap.
  std::uint64_t rate_cap = 0;
};

// Why the program ends without running: the help asked for (code 0) or a
// fault in the options (code 2), with the text to print.
struct OptionsExit {
  int code = 2;
  std::string text;
};

std::expected<RelayOptions, OptionsExit> parse_options(int argc, const char* const* argv);

// "192.0.2.1:443", "[2001:db8::1]:443", or an address alone (port 443).
std::optional<boost::asio::ip::tcp::endpoint> parse_listen(std::string_view text);

}  // namespace qor_relay
