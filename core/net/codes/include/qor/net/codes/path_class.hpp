#pragma once
// The class of path a connection uses: direct or through a relay. Mixed
// comes only from a peer's Welcome, for a dial that offered both.

#include <cstdint>

namespace qor_net::codes {

enum class PathClass : std::uint8_t { direct = 0, mixed = 1, relayed = 2 };

}  // namespace qor_net::codes
