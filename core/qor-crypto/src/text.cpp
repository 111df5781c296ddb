/*
 * Converts bytes to unpadded lower-case base32 and back, with a bit accumulator that takes the
 * highest bits first. Decoding accepts just the text that encoding would produce.
 */
#include "qor/crypto/text.hpp"

#include "qor/crypto/secret.hpp"

namespace qor_crypto::text {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";

int value_of(char c) noexcept {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(base32_length(bytes.size()));
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
    // Dropping the bits already written keeps acc small, with at most 4 bits carried to the next
    // byte.
    acc &= (1u << bits) - 1;
  }
  // Leftover bits are filled with zeros on the right: byte 0xFF gives 31, then 111 becomes 11100 =
  // 28, so the text is "74".
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

// On any refusal the whole output is wiped, so no half-decoded bytes remain.
bool base32_decode_into(std::string_view text, std::span<std::uint8_t> out) noexcept {
  if (text.size() != base32_length(out.size())) {
    wipe(out.data(), out.size());
    return false;
  }
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t written = 0;
  bool ok = true;
  for (char c : text) {
    int v = value_of(c);
    if (v < 0) {
      ok = false;
      break;
    }
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[written++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // The length check above leaves at most 4 bits over; they must be zero.
  if (ok && (written != out.size() || acc != 0)) ok = false;
  acc = 0;
  if (!ok) wipe(out.data(), out.size());
  return ok;
}

}  // namespace qor_crypto::text
