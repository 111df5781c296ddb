#pragma once
// The advertising loop the "qor-mdns" thread runs, and the wait it takes
// after a registration.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "qor/net/sdmdns/advertiser.hpp"

namespace qor_net::sdmdns {

// Milliseconds to the next UTC midnight: at least 1, a whole day at midnight.
constexpr std::uint64_t ms_to_next_utc_day(std::uint64_t wall_ms) {
  constexpr std::uint64_t kDay = 86'400'000;
  return kDay - wall_ms % kDay;
}

// The log target of the loop and of the advertiser that starts it.
inline constexpr std::string_view kTarget = "qor_net::sdmdns";

inline constexpr std::uint64_t kRetryMs = 30'000;
inline constexpr std::uint64_t kAnswerWaitMs = 2'000;

void run_advertising(const MdnsAdvertiseConfig& config, const DaemonFactory& make_daemon,
                     CommandChannel& commands, const std::atomic<bool>& flag,
                     std::atomic<bool>& registered);

}  // namespace qor_net::sdmdns
