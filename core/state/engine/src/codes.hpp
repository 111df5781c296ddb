#pragma once
// Private to the library: codes that more than one of its sources writes or
// reads, defined once so that the sources can share a unity batch.

#include <cstdint>
#include <string_view>

namespace qor_state {

// This computer in its certificate and its DeviceAdded entry, when it makes
// a family or takes it over as the Photo home.
inline constexpr std::uint64_t kRolePhotoHome = 1;
inline constexpr std::uint64_t kPlatformLinux = 5;

// The reason of a "key_store_lost" error whose recovery words are gone.
inline constexpr std::string_view kRecoveryWords = "recovery_words";

}  // namespace qor_state
