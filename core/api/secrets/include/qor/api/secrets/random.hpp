#pragma once
// The system random source, as the API's secrets and identifiers use it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>

namespace qor_api::secrets {

// The random source's failure: the system's error number, when it gave one
// (0 otherwise).
struct RandomError {
  int errno_value = 0;
};

// Fills `out` from the source, asking for at most 256 bytes per call.
using RandomSource = std::function<std::expected<void, RandomError>(std::span<std::uint8_t> out)>;

// The kernel's source (getrandom(2)), retried when a signal interrupts it.
std::expected<void, RandomError> system_random(std::span<std::uint8_t> out);

// Overwrites `bytes` with zeros in a way the compiler does not drop.
void wipe(std::span<std::uint8_t> bytes) noexcept;
void wipe(std::span<char> bytes) noexcept;

}  // namespace qor_api::secrets
