#pragma once
// The state behind every copy of `Mirrors`.

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

#include "qor/roles/mirror/mirrors.hpp"

namespace qor_roles::mirror {

struct Mirrors::Inner {
  std::mutex home_mu;
  HomeSeen home;
  std::mutex live_mu;
  Live live;
  std::mutex store_mu;
  std::optional<SeenStore> store;
  qor_async::Notify wake;
};

// Event times as the page reads them: signed, capped.
inline std::int64_t capped(std::uint64_t ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(ms > kMax ? kMax : ms);
}

}  // namespace qor_roles::mirror
