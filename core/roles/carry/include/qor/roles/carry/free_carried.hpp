#pragma once
// Letting go of carried photos that a Photo home already holds: the Viewer
// asks it, over a replica session of its own, about each carried photo
// once, and frees the copies of those it holds. Until then, and after any
// failure, the photos stay carried; the next round asks again.

#include <cstdint>
#include <expected>
#include <string_view>

#include "qor/async/asio.hpp"
#include "qor/library/core/library.hpp"
#include "qor/net/node/node.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/transfer/replica/pull.hpp"

namespace qor_roles::carry {

inline constexpr std::string_view kCarryLog = "qor_api::computer_carry";
inline constexpr std::string_view kFreed = "carried photos were freed: a Photo home holds them";
// What a stopped blocking task shows as.
inline constexpr std::string_view kTaskStopped = "a library task stopped";

// The number of carried files freed. Nothing carried dials nobody.
qor_async::asio::awaitable<std::expected<std::uint64_t, qor_transfer::replica::PullError>>
free_carried(qor_net::node::Node node, qor_library::core::Library library,
             qor_record::ids::DeviceId home);

}  // namespace qor_roles::carry
