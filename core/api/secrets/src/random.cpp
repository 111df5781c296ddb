#include "qor/api/secrets/random.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/random.h>

namespace qor_api::secrets {

std::expected<void, RandomError> system_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Requests of up to 256 bytes never come back short once the pool is
    // ready; a short answer is still handled.
    std::size_t want = std::min<std::size_t>(out.size() - done, 256);
    ssize_t got = ::getrandom(out.data() + done, want, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(RandomError{errno});
    }
    if (got == 0) return std::unexpected(RandomError{0});
    done += static_cast<std::size_t>(got);
  }
  return {};
}

void wipe(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

void wipe(std::span<char> bytes) noexcept {
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

}  // namespace qor_api::secrets
