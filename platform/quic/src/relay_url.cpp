// The text form of a relay's address.

#include "qor/quic/relay.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace qor_quic {

namespace {

constexpr std::string_view kScheme = "https://";
constexpr std::size_t kMaxUrl = 2048;
constexpr std::size_t kMaxHost = 253;
constexpr std::size_t kMaxLabel = 63;

// The cast matters: a char above 0x7F may be negative, and handing that to tolower is undefined.
// is_alnum casts for the same reason.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A DNS name: labels of letters, digits and inner hyphens.
bool is_dns_name(std::string_view host) {
  // `host` must be lower-cased by the caller if case is to be folded; this only accepts or
  // refuses.
  if (host.empty() || host.size() > kMaxHost) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    // The last label runs to the end of the name. A leading, doubled or trailing dot gives an
    // empty label, so "relay..net" and "relay.net." are both refused.
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > kMaxLabel) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_alnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Characters a path may hold as they stand (an RFC 3986 path without
// percent-decoding; '%' must start a well-formed escape).
bool path_ok(std::string_view path) {
  static constexpr std::string_view kExtra = "-._~!$&'()*+,;=:@/";
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '%') {
      // Both hex digits must lie inside the path: "%4" has size 2 and fails as 0 + 2 >= 2, while
      // "%41" has size 3 and goes on to the digit check.
      if (i + 2 >= path.size()) return false;
      if (!std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
        return false;
      }
      // Skips the two digits, and the loop's own step skips the '%'. The escape stays in the path
      // as written, so "%2f" and "%2F" remain different paths.
      i += 2;
      continue;
    }
    if (!is_alnum(c) && kExtra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::expected<RelayUrl, std::string> RelayUrl::parse(std::string_view text) {
  if (text.size() > kMaxUrl) return std::unexpected(std::string("the address is too long"));
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) return std::unexpected(std::string("no scheme"));
  std::string scheme;
  // The "://" is taken along, three characters past the colon's index, because kScheme includes
  // it.
  for (char c : text.substr(0, colon + 3)) scheme.push_back(lower(c));
  if (scheme != kScheme) return std::unexpected(std::string("the scheme is not https"));
  std::string_view rest = text.substr(colon + 3);

  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path =
      slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(std::string("a relay address names no user"));
  }
  if (path.find_first_of("?#") != std::string_view::npos ||
      authority.find_first_of("?#") != std::string_view::npos) {
    return std::unexpected(std::string("a relay address has no query or fragment"));
  }
  if (!path_ok(path)) return std::unexpected(std::string("the path holds a character it may not"));

  RelayUrl url;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("an unclosed '['"));
    const std::string literal(authority.substr(1, close - 1));
    boost::system::error_code ec;
    const auto v6 = boost::asio::ip::make_address_v6(literal, ec);
    // A numeric zone, as in "fe80::1%2", parses into a scope id; it names an interface of one
    // machine, so it cannot be part of a shared address.
    if (ec || v6.scope_id() != 0) return std::unexpected(std::string("not an IPv6 address"));
    // Printing the parsed address gives one spelling for each: "[0:0:0:0:0:0:0:1]" becomes
    // "[::1]". The brackets stay in host_ so that text() can put ":port" straight after it.
    url.host_ = "[" + v6.to_string() + "]";
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string("junk after the IPv6 address"));
      port_text = after.substr(1);
      if (port_text.empty()) return std::unexpected(std::string("an empty port"));
    }
  } else {
    // The first colon splits, so an IPv6 address without brackets fails: "fe80::1" leaves ":1" as
    // the port, which is not a number.
    const std::size_t pc = authority.find(':');
    std::string_view host = authority.substr(0, pc);
    if (pc != std::string_view::npos) {
      port_text = authority.substr(pc + 1);
      if (port_text.empty()) return std::unexpected(std::string("an empty port"));
    }
    if (host.empty()) return std::unexpected(std::string("no host"));
    std::string h;
    for (char c : host) h.push_back(lower(c));
    boost::system::error_code ec;
    const auto v4 = boost::asio::ip::make_address_v4(h, ec);
    if (!ec) {
      url.host_ = v4.to_string();
    } else if (is_dns_name(h)) {
      // A name of digits and dots only would read as an address elsewhere.
      if (std::all_of(h.begin(), h.end(), [](char c) {
            return c == '.' || std::isdigit(static_cast<unsigned char>(c));
          })) {
        return std::unexpected(std::string("not an IPv4 address"));
      }
      url.host_ = std::move(h);
    } else {
      return std::unexpected(std::string("not a host name"));
    }
  }
  // Empty here means no port was written, as a bare ':' was refused above; port_ then keeps its
  // initial value.
  if (!port_text.empty()) {
    // Five digits reach at most 99999, so the sum below cannot overflow. Leading zeros count:
    // "00443" is 443, but "000443" is refused.
    if (port_text.size() > 5)
      return std::unexpected(std::string("the port is not a number up to 65535"));
    unsigned port = 0;
    for (char c : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return std::unexpected(std::string("the port is not a number up to 65535"));
      }
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) {
      return std::unexpected(std::string("the port is not a number up to 65535"));
    }
    url.port_ = static_cast<std::uint16_t>(port);
  }
  url.path_ = std::string(path);
  return url;
}

std::string RelayUrl::text() const {
  if (port_ == 443) return fmt::format("https://{}{}", host_, path_);
  return fmt::format("https://{}:{}{}", host_, port_, path_);
}

}  // namespace qor_quic
