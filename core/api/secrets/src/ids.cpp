/*
 * Builds identifiers from a prefix and random bytes written in hex or base32. The overloads
 * without a source pass the system one to those that take it. When the source fails, random_id
 * puts a counter value in place of the bytes, while the other makers hand the error back.
 */
#include "qor/api/secrets/ids.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "qor/record/formats/ids.hpp"

namespace qor_api::secrets::ids {
namespace {

// Advanced only when a source fails. Atomic, so that threads falling back at once take different
// values.
std::atomic<std::uint64_t> g_id_counter{1};

std::string hex_with_prefix(std::string_view prefix, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(prefix.size() + 2 * bytes.size());
  out += prefix;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace

std::string random_id(std::string_view prefix, std::size_t n) {
  return random_id(prefix, n, secrets::system_random);
}

std::string random_id(std::string_view prefix, std::size_t n, const secrets::RandomSource& source) {
  std::vector<std::uint8_t> bytes(n);
  if (!source(bytes)) {
    std::uint64_t v = g_id_counter.fetch_add(1, std::memory_order_relaxed);
    // Overwrites whatever the source left. Value 1 with n = 6 gives 010000000000. With n below 8
    // the high counter bytes are cut off, so the ids repeat after 256^n fallbacks.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * (i % 8)));
  }
  return hex_with_prefix(prefix, bytes);
}

std::expected<std::string, secrets::RandomError> random_credential(std::string_view prefix,
                                                                   std::size_t n) {
  return random_credential(prefix, n, secrets::system_random);
}

std::expected<std::string, secrets::RandomError> random_credential(
    std::string_view prefix, std::size_t n, const secrets::RandomSource& source) {
  std::vector<std::uint8_t> bytes(n);
  auto filled = source(bytes);
  if (!filled) {
    // A source that fails may have filled part of the buffer already.
    secrets::wipe(bytes);
    return std::unexpected(filled.error());
  }
  auto out = hex_with_prefix(prefix, bytes);
  // Clears only the raw bytes; the returned text carries the same secret.
  secrets::wipe(bytes);
  return out;
}

std::expected<std::string, secrets::RandomError> random_album_id(std::string_view kind) {
  return random_album_id(kind, secrets::system_random);
}

namespace {

std::expected<std::string, secrets::RandomError> base32_id(std::string prefix,
                                                           const secrets::RandomSource& source) {
  // 128 bits at 5 bits a character make 26 characters.
  std::array<std::uint8_t, 16> bytes{};
  if (auto filled = source(bytes); !filled) return std::unexpected(filled.error());
  return prefix + qor_record::ids::base32(bytes);
}

}  // namespace

std::expected<std::string, secrets::RandomError> random_album_id(
    std::string_view kind, const secrets::RandomSource& source) {
  return base32_id("alb:" + std::string(kind) + ":", source);
}

std::expected<std::string, secrets::RandomError> random_rule_id(
    const secrets::RandomSource& source) {
  return base32_id("rule-", source);
}

}  // namespace qor_api::secrets::ids
