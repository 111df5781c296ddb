#pragma once
// Transfer IDs: the same item always maps to the same ID, which is what
// lets a broken transfer continue where it stopped. An ID is "t" followed
// by the lower-case base32 text of the first 16 bytes of the BLAKE3 hash of
// one kind byte and the item's identifying bytes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qor/record/formats/ids.hpp"

namespace qor_library::incoming {

// What a part holds.
inline constexpr std::uint8_t kKindOriginal = 1;
inline constexpr std::uint8_t kKindPreview1600 = 2;
inline constexpr std::uint8_t kKindPreview320 = 3;

inline constexpr std::size_t kTransferIdLength = 27;

std::string transfer_id(std::uint8_t kind, std::span<const std::uint8_t> bytes);
std::string transfer_id(std::uint8_t kind, std::string_view bytes);
// For the items of a phone session: the sender's item key.
std::string item_transfer_id(std::uint8_t kind, std::string_view item_key);
// For copies identified by their content: the 32 hash bytes.
std::string content_transfer_id(std::uint8_t kind, const qor_record::ids::Hash32& hash);

// Whether the text has the shape of an ID: "t" and 26 characters of a-z and
// 2-7. Only such a text may become part of a file name.
bool is_transfer_id(std::string_view text);

}  // namespace qor_library::incoming
