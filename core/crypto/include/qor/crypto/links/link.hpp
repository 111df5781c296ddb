#pragma once
// Pairing links ("qor://pair?v=1&f=…&c=…&a=…&s=…&x=…"), which tell a joining
// phone or computer how to reach the Photo home and run the pairing
// exchange, and reconnect links (the same without secret and expiry).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qor/crypto/ids.hpp"
#include "qor/crypto/links/address.hpp"
#include "qor/crypto/links/fields.hpp"
#include "qor/crypto/links/qr_error.hpp"
#include "qor/crypto/pairing/pairing_secret.hpp"
#include "qor/crypto/secret.hpp"

namespace qor_crypto::qr {

struct PairingLink {
  std::vector<SocketAddress> addresses;
  ids::FamilyId family;
  // The Photo home's device key (the bytes of its DeviceId).
  ids::PublicKey device;
  pairing::PairingSecret secret;
  // Milliseconds since the epoch.
  std::uint64_t expiry = 0;

  // The link text, which carries the secret; fails with "no_address" when
  // no address is usable.
  std::expected<SecretText, QrError> to_link() const;

  static std::expected<PairingLink, QrError> parse(std::string_view text);
  static std::expected<PairingLink, QrError> from_fields(Fields fields);

  friend bool operator==(const PairingLink&, const PairingLink&) = default;
};

struct ReconnectLink {
  std::vector<SocketAddress> addresses;
  ids::FamilyId family;
  ids::PublicKey device;

  std::expected<std::string, QrError> to_link() const;

  friend bool operator==(const ReconnectLink&, const ReconnectLink&) = default;
};

// The addresses a written link lists, in order: usable ones only, without
// repeats, sorted by `link_rank` (stable), at most six.
std::vector<SocketAddress> link_addresses(const std::vector<SocketAddress>& given);

}  // namespace qor_crypto::qr
