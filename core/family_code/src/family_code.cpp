#include <array>
#include <optional>

#include "qor/family_code/family_code.hpp"

namespace qor_family_code {

namespace {

constexpr std::string_view alphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::size_t symbols_in_code = 30;

// The Unicode White_Space property (Unicode 15.0, PropList.txt).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The next scalar value of UTF-8 text, or nullopt for bytes that are not
// UTF-8 (which can never be part of a code).
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() - i < len) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  i += len;
  return c;
}

int symbol_value(char32_t c) {
  if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  if (c > 0x7F) return -1;
  const auto at = alphabet.find(static_cast<char>(c));
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

std::unexpected<FamilyCodeError> fail(FamilyCodeError::Kind kind) {
  return std::unexpected(FamilyCodeError(kind));
}

}  // namespace

std::string_view FamilyCodeError::code() const {
  return kind_ == Kind::malformed ? "malformed" : "checksum_failed";
}

std::string FamilyCodeError::message() const {
  return kind_ == Kind::malformed
             ? "the text is not a family code"
             : "the family code has a mistake in it: its checksum does not match";
}

std::expected<qor_record::ids::FamilyId, FamilyCodeError> parse(std::string_view text) {
  using Kind = FamilyCodeError::Kind;
  std::array<std::uint8_t, symbols_in_code> symbols{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = next_scalar(text, i);
    if (!c) return fail(Kind::malformed);
    if (is_white_space(*c) || *c == '-') continue;
    const int v = symbol_value(*c);
    if (v < 0) return fail(Kind::malformed);
    // A 31st symbol already makes it malformed; the walk goes on only to
    // refuse a character outside the alphabet the same way.
    if (count < symbols_in_code) symbols[count] = static_cast<std::uint8_t>(v);
    ++count;
  }
  if (count != symbols_in_code) return fail(Kind::malformed);

  // 26 symbols are 130 bits: the 128 bits of the identifier and two bits
  // that must be zero.
  qor_record::ids::FamilyId id;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t out = 0;
  for (std::size_t s = 0; s < 26; ++s) {
    acc = (acc << 5) | symbols[s];
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      id.bytes[out++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return fail(Kind::malformed);

  std::uint32_t check = 0;
  for (std::size_t s = 26; s < 30; ++s) check = (check << 5) | symbols[s];
  if ((check & 0xF) != 0 || (check >> 4) != crc16(id.bytes)) return fail(Kind::checksum);
  return id;
}

}  // namespace qor_family_code
