#pragma once
// The family code: the human-typable text form of a `FamilyId` with a
// checksum, typed by a person when restoring a family from its recovery
// words.
//
// 30 symbols from "23456789ABCDEFGHJKLMNPQRSTUVWXYZ" (no 0, 1, I or O):
// symbols 1-26 carry the 16 bytes, 5 bits each (the last one 3 bits and two
// zero bits); symbols 27-30 carry the 16-bit CRC of the bytes and four zero
// bits. Readers skip white space and hyphens anywhere and take lower-case
// letters as upper case, so "abcde-fghjk-..." reads like "ABCDEFGHJK...".

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "qor/record/formats/ids.hpp"

namespace qor_family_code {

class FamilyCodeError {
 public:
  enum class Kind {
    malformed,  // not a family code at all
    checksum,   // the shape of a family code, but the checksum does not match
  };

  explicit FamilyCodeError(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  // "malformed" or "checksum_failed": the reasons the restore request reports.
  std::string_view code() const;
  std::string message() const;

  bool operator==(const FamilyCodeError&) const = default;

 private:
  Kind kind_;
};

// The FamilyId written in `text`, or why it is not one. Nothing of a refused
// text is ever accepted.
std::expected<qor_record::ids::FamilyId, FamilyCodeError> parse(std::string_view text);

// CRC-16/CCITT-FALSE (CRC-16/IBM-3740): polynomial 0x1021, initial 0xFFFF,
// not reflected, no final XOR. The code's checksum is this over the 16 bytes.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

}  // namespace qor_family_code
