#include <sodium.h>

#include <cstdint>

#include "qor/record/formats/ids.hpp"

namespace qor_record::ids {

namespace {
constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

int value_of(char c) noexcept {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}
}  // namespace

std::string base32(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(base32_length(bytes.size()));
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += alphabet[(acc >> bits) & 31];
    }
    // Only the bits not yet written stay behind, so no byte of a secret
    // lingers in the accumulator.
    acc &= (1u << bits) - 1;
  }
  if (bits > 0) out += alphabet[(acc << (5 - bits)) & 31];
  return out;
}

bool base32_decode_into(std::string_view text, std::span<std::uint8_t> out) noexcept {
  // Only one length can decode to the wanted size; checking it first keeps
  // a long hostile text from being decoded at all.
  if (text.size() != base32_length(out.size())) {
    sodium_memzero(out.data(), out.size());
    return false;
  }
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t written = 0;
  bool ok = true;
  for (char c : text) {
    const int v = value_of(c);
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
  // The length check leaves at most 4 bits over; they must be zero, or two
  // texts would decode to the same bytes.
  if (ok && (written != out.size() || acc != 0)) ok = false;
  acc = 0;
  if (!ok) sodium_memzero(out.data(), out.size());
  return ok;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  // Of every text length only ceil(8n/5) for n = floor(5 * length / 8)
  // leaves fewer than 5 bits over; base32_decode_into refuses the others.
  std::vector<std::uint8_t> out(text.size() * 5 / 8);
  if (!base32_decode_into(text, out)) return std::nullopt;
  return out;
}

namespace detail {

std::string prefixed_text(char prefix, std::span<const std::uint8_t> bytes) {
  std::string out(1, prefix);
  out += base32(bytes);
  return out;
}

bool parse_prefixed(std::string_view text, char prefix, std::span<std::uint8_t> out) {
  if (text.empty() || text.front() != prefix) return false;
  return base32_decode_into(text.substr(1), out);
}

}  // namespace detail

}  // namespace qor_record::ids
