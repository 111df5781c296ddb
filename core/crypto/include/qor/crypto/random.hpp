#pragma once
// Random bytes from the operating system's entropy source. A failure of the
// source is reported as a value; nothing here aborts the program.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qor/crypto/secret.hpp"

namespace qor_crypto::random {

// The operating system gave no random bytes.
class RandomError {
 public:
  static RandomError with_number(std::int32_t error_number) { return RandomError(error_number); }
  static RandomError without_number() { return RandomError(std::nullopt); }

  // The operating system's error number, when the failure was one.
  std::optional<std::int32_t> error_number() const { return errno_; }
  std::string_view code() const { return "random_unavailable"; }
  std::string message() const;

  friend bool operator==(const RandomError&, const RandomError&) = default;

 private:
  explicit RandomError(std::optional<std::int32_t> n) : errno_(n) {}
  std::optional<std::int32_t> errno_;
};

// One request to an entropy source: fills up to `length` bytes at `buffer`
// and returns how many it filled, or a negative error number. A source that
// fills nothing without an error number has failed too.
using EntropyRead = std::function<std::int64_t(std::uint8_t* buffer, std::size_t length)>;

// The largest request made to the source at once.
inline constexpr std::size_t kMaxRequest = 256;

// Fills `out` from `source` in requests of at most kMaxRequest bytes. On
// failure `out` is zeroed.
std::expected<void, RandomError> fill_from(std::span<std::uint8_t> out, const EntropyRead& source);

// Fills `out` from the operating system (getrandom(2)).
std::expected<void, RandomError> fill(std::span<std::uint8_t> out);

// N bytes from the operating system in a buffer that is zeroed on drop.
template <std::size_t N>
std::expected<Secret<N>, RandomError> random_bytes() {
  Secret<N> bytes;
  if (auto filled = fill(bytes.bytes()); !filled) return std::unexpected(filled.error());
  return bytes;
}

}  // namespace qor_crypto::random
