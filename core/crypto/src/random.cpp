/*
 * Fills buffers with random bytes from getrandom and reports failure as a value. The loop takes
 * its source as a parameter, with errors as negative errno values, and fill() adapts the system
 * call to that.
 */
#include "qor/crypto/random.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

namespace qor_crypto::random {

std::string RandomError::message() const {
  if (errno_) return fmt::format("the operating system gave no random numbers (error {})", *errno_);
  return "the operating system gave no random numbers";
}

std::expected<void, RandomError> fill_from(std::span<std::uint8_t> out, const EntropyRead& source) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    std::size_t want = std::min(out.size() - filled, kMaxRequest);
    std::int64_t got = source(out.data() + filled, want);
    // An interrupted call delivered nothing, so it is simply repeated.
    if (got == -EINTR) continue;
    if (got <= 0 || static_cast<std::uint64_t>(got) > want) {
      // Bytes already delivered are wiped too, so a failed call leaves no half-filled buffer.
      wipe(out.data(), out.size());
      // The bound makes the negated number fit an int32_t.
      if (got < 0 && got >= -static_cast<std::int64_t>(INT32_MAX)) {
        return std::unexpected(RandomError::with_number(static_cast<std::int32_t>(-got)));
      }
      return std::unexpected(RandomError::without_number());
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

std::expected<void, RandomError> fill(std::span<std::uint8_t> out) {
  return fill_from(out, [](std::uint8_t* buffer, std::size_t length) -> std::int64_t {
    ssize_t got = ::getrandom(buffer, length, 0);
    if (got < 0) return -static_cast<std::int64_t>(errno);
    return got;
  });
}

}  // namespace qor_crypto::random
