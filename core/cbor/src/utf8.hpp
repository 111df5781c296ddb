#pragma once
#include <cstdint>
#include <span>

namespace qor_cbor::detail {

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace qor_cbor::detail
