#pragma once
// Private to the library: the log targets of its sources, defined once so
// that they can share a unity batch.

#include <string_view>

namespace qor_state {

inline constexpr std::string_view kTarget = "qor_api::state";
inline constexpr std::string_view kCameraTarget = "qor_api::state::camera";

}  // namespace qor_state
