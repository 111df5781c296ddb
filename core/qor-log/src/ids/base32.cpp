#include <cstdint>

#include "qor/log/ids.hpp"

namespace qor_log::ids {

namespace {
constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

int value_of(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}
}  // namespace

std::string base32(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += alphabet[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += alphabet[(acc << (5 - bits)) & 31];
  return out;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value_of(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
    acc &= (1u << bits) - 1;
  }
  // Leftover bits must be padding: fewer than 5 and all zero. Anything else
  // would let two texts decode to the same bytes.
  if (bits > 4 || acc != 0) return std::nullopt;
  return out;
}

namespace detail {

std::string prefixed_text(char prefix, std::span<const std::uint8_t> bytes) {
  std::string out(1, prefix);
  out += base32(bytes);
  return out;
}

bool parse_prefixed(std::string_view text, char prefix, std::span<std::uint8_t> out) {
  // Only one length can decode to the wanted size; checking it first keeps
  // a long hostile text from being decoded at all.
  if (text.size() != 1 + (out.size() * 8 + 4) / 5 || text.front() != prefix) return false;
  auto bytes = base32_decode(text.substr(1));
  if (!bytes || bytes->size() != out.size()) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

}  // namespace detail

}  // namespace qor_log::ids
