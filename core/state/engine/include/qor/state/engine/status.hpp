#pragma once
// The status summary that every screen shows (`EngineState::status`), the
// per-phone numbers it rests on (`EngineState::phone_numbers`), and the
// amber card of a phone whose photos have waited for days.
//
// The status JSON, keys in byte order: "attention", "copies", "copying",
// "counting", "folder"?, "last_backup"?, "move", "paused_until_ms" (null),
// "photos_safe", "photos_total", "receiving", "removed"?, "state",
// "version" (1), "waiting_total". "state" is the first that applies of
// "first_run" (no node), "moved", "removed", "empty" (no member phone),
// "backing_up", "needs_attention" (photos waiting, or a phone that may not
// read its photos) and "all_safe".

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "qor/state/engine/status_types.hpp"

namespace qor_state {

// A phone whose last backup is at least this old may get a waiting card.
inline constexpr std::int64_t kWaitingCardAfterMs = 259'200'000;

// The phone app's photo permission: it may see only some photos, or none.
bool permission_problem(const qor_state::phones::PhoneStats& stats);

}  // namespace qor_state

namespace qor_state::phone_waiting_card {

// {"kind": "phone_waiting", "device_id", "waiting", "last_backup_ms",
// "likely_cause"} for an offline phone with photos waiting whose last
// backup is 3 days old or older, and that has no permission problem of its
// own; nothing otherwise. "likely_cause" is "not_opened" for an iPhone
// (the system stops the app until it is opened), else "unknown".
std::optional<nlohmann::json> phone_waiting_item(const PhoneNumber& phone, std::uint64_t waiting,
                                                 std::int64_t now_ms);

}  // namespace qor_state::phone_waiting_card
