/*
 * Turns the command line into RelayOptions, or into the text and exit code to end with. CLI11
 * fills the fields first; parse_listen then reads the listen address, which CLI11 takes as plain
 * text. The certificate, key and list files are not opened here, so a wrong path shows only when
 * the service starts.
 */
#include "qor/relay/options.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <sstream>

namespace qor_relay {

namespace asio = boost::asio;

// Takes a bare address, an IPv4 address with a port, or a bracketed address with or without one;
// the port is 443 when none is given. "[::1]:8443" gives ::1 and 8443, while "::1" has more than
// one colon and is all host. Names are not looked up, so "localhost" gives nullopt.
std::optional<asio::ip::tcp::endpoint> parse_listen(std::string_view text) {
  std::string_view host = text;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    const auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port_text = rest.substr(1);
      // A colon with nothing after it is refused, not read as the default port.
      if (port_text.empty()) return std::nullopt;
    }
  } else if (const auto colon = text.rfind(':');
             colon != std::string_view::npos && text.find(':') == colon) {
    // One colon: IPv4 and a port. More: an IPv6 address without one.
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (port_text.empty()) return std::nullopt;
  }
  std::uint16_t port = 443;
  if (!port_text.empty()) {
    const char* end = port_text.data() + port_text.size();
    const auto [ptr, ec] = std::from_chars(port_text.data(), end, port);
    // The whole text must be digits that fit 16 bits: "65536" overflows, and "80x" leaves ptr
    // short of the end.
    if (ec != std::errc() || ptr != end) return std::nullopt;
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return asio::ip::tcp::endpoint(address, port);
}

std::expected<RelayOptions, OptionsExit> parse_options(int argc, const char* const* argv) {
  RelayOptions out;
  std::string listen = "0.0.0.0:443";
  std::string allow;
  CLI::App app{
      "qor-relay: hands sealed QUIC packets between devices that cannot reach each other.\n"
      "SIGHUP reads the allow list again; SIGTERM ends the relay."};
  app.add_option("--listen", listen, "address and port to listen on (port 0: any free one)")
      ->capture_default_str();
  app.add_option("--cert", out.certificate, "the server's certificate chain (PEM)")->required();
  app.add_option("--key", out.key, "the certificate's private key (PEM)")->required();
  app.add_option("--allow", allow,
                 "file of the device IDs let in, one a line (default: every device)");
  app.add_option("--rate-cap", out.rate_cap,
                 "packet bytes each client may send a second, more dropped (0: no cap)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream help;
    std::ostringstream fault;
    // A call for help also arrives as a ParseError, with code 0 and its text in help; real errors
    // become 2, whatever CLI11's own code.
    const int code = app.exit(e, help, fault);
    return std::unexpected(OptionsExit{code == 0 ? 0 : 2, help.str() + fault.str()});
  }
  auto endpoint = parse_listen(listen);
  if (!endpoint)
    return std::unexpected(OptionsExit{2, "--listen: not an address and port: " + listen + "\n"});
  out.listen = *endpoint;
  if (!allow.empty()) out.allow_list = allow;
  return out;
}

}  // namespace qor_relay
