#include "sodium_init.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "qor/crypto/random.hpp"

namespace qor_crypto::detail {

void ensure_sodium() noexcept {
  // libsodium's own start-up aborts the process when it finds no system
  // random source. This library takes its random bytes from getrandom and
  // reports failures as values, so it asks the source first and, when the
  // source fails, leaves libsodium on its built-in reference code, which
  // needs no start-up for what this library uses.
  static const bool ready = [] {
    std::array<std::uint8_t, 16> probe{};
    bool source_works = random::fill(probe).has_value();
    wipe(probe.data(), probe.size());
    return source_works && sodium_init() >= 0;
  }();
  (void)ready;
}

}  // namespace qor_crypto::detail
