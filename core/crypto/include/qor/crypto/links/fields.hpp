#pragma once
// Reading the parameters of a "qor://pair?" link. The secret passes through
// the texts read here, so every decoded key, value and field text is kept in
// a buffer that is zeroed when dropped.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "qor/crypto/ids.hpp"
#include "qor/crypto/links/address.hpp"
#include "qor/crypto/links/qr_error.hpp"
#include "qor/crypto/secret.hpp"

namespace qor_crypto::qr {

inline constexpr std::string_view kLinkPrefix = "qor://pair?";
// The longest link as written; escapes count as the one character they stand for.
inline constexpr std::size_t kMaxLinkLength = 300;
// Longer raw texts are refused before anything else is looked at.
inline constexpr std::size_t kMaxRawLength = 900;
inline constexpr std::size_t kMaxAddresses = 6;

enum class LinkKind { pairing, reconnect };

// The parameters of a link as read, before the pairing-only ones are checked.
struct Fields {
  ids::FamilyId family;
  ids::PublicKey device;
  std::vector<SocketAddress> addresses;
  // Present when the link kind requires them.
  std::optional<SecretText> secret;
  std::optional<SecretText> expiry;

  static std::expected<Fields, QrError> read(std::string_view text, LinkKind kind);
};

// A key or value with its percent escapes decoded; "+" stands for itself.
std::expected<SecretText, QrError> percent_decode(std::string_view text);

}  // namespace qor_crypto::qr
