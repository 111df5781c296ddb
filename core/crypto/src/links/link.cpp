/*
 * Writes pairing and reconnect links and parses pairing links back. Both writers share one routine
 * that joins a head, the filtered and ranked addresses and a tail, and shortens the address list
 * until the text fits. Parsing leaves splitting and field checks to Fields::read and then
 * interprets the secret and the expiry, which arrive as text.
 */
#include "qor/crypto/links/link.hpp"

#include <algorithm>
#include <charconv>

namespace qor_crypto::qr {

namespace {

void append(SecretBuffer<char>& out, std::string_view s) { out.append(std::span(s)); }

// Writes a link from its fixed head and tail around the address list,
// dropping addresses from the end while the text is too long; a link with
// one address is kept whatever its length. Every discarded text is wiped
// when its buffer is dropped.
std::expected<SecretText, QrError> write_link(const std::vector<SocketAddress>& given,
                                              std::string_view head, std::string_view tail) {
  std::vector<SocketAddress> addresses = link_addresses(given);
  if (addresses.empty()) return std::unexpected(QrError(QrError::Reason::no_address));
  while (true) {
    SecretBuffer<char> text(kMaxLinkLength + 1);
    append(text, head);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (i != 0) append(text, ",");
      append(text, addresses[i].text());
    }
    append(text, tail);
    if (text.size() <= kMaxLinkLength || addresses.size() == 1) return SecretText(std::move(text));
    // The list is sorted by rank, so the least preferred address goes first. The size test above
    // returns at one address, so the list cannot become empty here.
    addresses.pop_back();
  }
}

std::string head_of(const ids::FamilyId& family, const ids::PublicKey& device) {
  // The head stops right after "a=", so the address list must follow directly. The id texts go in
  // without escaping.
  return std::string(kLinkPrefix) + "v=1&f=" + family.text() + "&c=" + device.text() + "&a=";
}

}  // namespace

std::vector<SocketAddress> link_addresses(const std::vector<SocketAddress>& given) {
  std::vector<SocketAddress> kept;
  for (const SocketAddress& a : given) {
    if (!usable(a) || std::find(kept.begin(), kept.end(), a) != kept.end()) continue;
    kept.push_back(a);
  }
  // The sort must be stable so that addresses of equal rank keep the caller's order, and it must
  // run before the cut so that the limit removes the least preferred ones. A global IPv6, a public
  // IPv4 and a 192.168 address come out in reverse.
  std::stable_sort(kept.begin(), kept.end(), [](const SocketAddress& x, const SocketAddress& y) {
    return link_rank(x) < link_rank(y);
  });
  if (kept.size() > kMaxAddresses) kept.resize(kMaxAddresses);
  return kept;
}

std::expected<SecretText, QrError> PairingLink::to_link() const {
  SecretText secret_text = secret.to_text();
  // A 64-bit number has at most 20 digits, so the conversion cannot run out of room and its error
  // code is not read.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, expiry).ptr;
  // The 32 extra characters cover the two three-letter keys with their signs and up to 20 digits,
  // 26 in all.
  SecretBuffer<char> tail(secret_text.size() + 32);
  append(tail, "&s=");
  append(tail, secret_text.view());
  append(tail, "&x=");
  append(tail, std::string_view(digits, static_cast<std::size_t>(end - digits)));
  return write_link(addresses, head_of(family, device), std::string_view(tail.data(), tail.size()));
}

std::expected<std::string, QrError> ReconnectLink::to_link() const {
  // With an empty tail the link carries no secret, which is why the text can be returned as a
  // plain string.
  auto text = write_link(addresses, head_of(family, device), {});
  if (!text) return std::unexpected(text.error());
  return std::string(text->view());
}

std::expected<PairingLink, QrError> PairingLink::parse(std::string_view text) {
  auto fields = Fields::read(text, LinkKind::pairing);
  if (!fields) return std::unexpected(fields.error());
  return from_fields(std::move(*fields));
}

std::expected<PairingLink, QrError> PairingLink::from_fields(Fields fields) {
  // Both fields are optional in Fields, and a link read under a kind other than pairing may lack
  // them, so they are tested again before use.
  if (!fields.secret) return std::unexpected(QrError::missing('s'));
  if (!fields.expiry) return std::unexpected(QrError::missing('x'));
  auto secret = pairing::PairingSecret::parse_text(fields.secret->view());
  if (!secret) return std::unexpected(QrError(QrError::Reason::bad_secret));

  // Only digits, at least one, fitting in 64 bits.
  const std::string_view x = fields.expiry->view();
  std::uint64_t expiry = 0;
  const bool digits_only =
      !x.empty() && std::all_of(x.begin(), x.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits_only) return std::unexpected(QrError(QrError::Reason::bad_expiry));
  // The digits are known to be good, so what can still fail is the range: 18446744073709551616 is
  // one too large. Leading zeros pass, so "007" reads as 7.
  auto [ptr, ec] = std::from_chars(x.data(), x.data() + x.size(), expiry);
  if (ec != std::errc() || ptr != x.data() + x.size()) {
    return std::unexpected(QrError(QrError::Reason::bad_expiry));
  }
  return PairingLink{std::move(fields.addresses), fields.family, fields.device, std::move(*secret),
                     expiry};
}

}  // namespace qor_crypto::qr
