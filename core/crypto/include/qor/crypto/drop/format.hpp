/*
 * Constants only, with no state: the sealed sizes are computed from the plain sizes and the tag
 * length, so changing one of those shifts the limits built on it.
 */
#pragma once
// Fixed sizes and labels of the sealed drop file.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qor_crypto::drop_seal {

// "qorseal" and a line feed.
inline constexpr std::string_view kMagic = "qorseal\n";
inline constexpr std::uint32_t kMaxEnvelopeLength = 16384;

inline constexpr std::size_t kChunkSize = 1048576;
inline constexpr std::size_t kTagLength = 16;
inline constexpr std::size_t kSealedChunkSize = kChunkSize + kTagLength;

inline constexpr std::size_t kMaxMetadata = 65536;
// Empty metadata still seals to its 16-byte tag.
inline constexpr std::uint32_t kMinSealedMetadata = kTagLength;
inline constexpr std::uint32_t kMaxSealedMetadata = kMaxMetadata + kTagLength;

inline constexpr std::size_t kMaxRecipients = 8;
// Of the 24 nonce bytes this leaves 5 for the chunk counter and last-chunk flag.
inline constexpr std::size_t kNoncePrefixLength = 19;
inline constexpr std::size_t kWrappedKeyLength = 48;
// The largest 32-bit value, held in 64 bits so a counter can exceed it without wrapping.
inline constexpr std::uint64_t kMaxChunkCounter = 0xffffffffu;

inline constexpr std::string_view kWrapInfo = "qor1/hkdf/drop-wrap";
inline constexpr std::string_view kWrapAad = "qor1/aad/drop-wrap";
inline constexpr std::string_view kPayloadInfo = "qor1/hkdf/drop-payload";
inline constexpr std::string_view kChunkAad = "qor1/aad/drop-chunk";
inline constexpr std::string_view kHeaderHashLabel = "drop-header";

}  // namespace qor_crypto::drop_seal
