#pragma once
// Start over, and lowering this computer's own role, would lose photos
// that no Photo home has stored yet: both are refused while one is carried.

#include <optional>
#include <string_view>

#include "qor/api/errors/api_error.hpp"
#include "qor/async/asio.hpp"
#include "qor/library/core/library.hpp"

namespace qor_roles::carry {

inline constexpr std::string_view kStillCarrying =
    "this computer still carries photos that no Photo home has stored";

// None when no carried photo waits (stray and wrong-size files do not
// count); else 409 "conflict" with {"reason": "carried_photos_waiting",
// "count", "bytes"}.
qor_async::asio::awaitable<std::optional<qor_api::errors::ApiError>> refuse_while_carrying(
    qor_library::core::Library library);

}  // namespace qor_roles::carry
