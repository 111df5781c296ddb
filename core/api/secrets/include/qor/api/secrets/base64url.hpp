#pragma once
// URL-safe base64 without padding (RFC 4648 section 5): the alphabet of the
// API's tokens, which travel in headers and query strings unescaped.

#include <cstdint>
#include <span>
#include <string>

namespace qor_api::secrets {

std::string base64url(std::span<const std::uint8_t> bytes);

}  // namespace qor_api::secrets
