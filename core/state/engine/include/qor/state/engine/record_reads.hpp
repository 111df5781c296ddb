#pragma once
// What handlers read of the shared family record, each under the record's
// lock: the fold's verdict on entries just appended, the family's id, this
// computer's removal and a device's name.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state {

// 409 "conflict" when the fold did not take one of `appended` (matched by
// entry hash), naming why: "cut_off", "newer_app", "author_not_allowed"
// or "invalid". Nothing when it took them all.
std::optional<ApiError> refused_by_fold(const SharedRecord& shared,
                                        std::span<const qor_record::entry::Entry> appended);

// The id that belongs to the family's current root key; the id the record
// was made with while the state knows no root key.
qor_record::ids::FamilyId pending_family_id(const qor_record::record::FamilyRecord& record);

// {"at_ms", "by_recovery", "reason"} when the family state holds a removal
// of `device`: the time is the latest applied removal entry naming the
// device (null when none is held), the reason one of "sold_or_replaced",
// "lost_or_stolen", "left" or "other".
std::optional<nlohmann::json> own_removal(const SharedRecord& shared,
                                          const qor_record::ids::DeviceId& device);

// The peers whose clocks were noted skewed and that are current members
// of the family, with when it was noted, in identifier order.
std::vector<std::pair<qor_record::ids::DeviceId, std::uint64_t>> clock_skewed_peers(
    const SharedRecord& shared);
// Notes (skewed) or clears a peer's clock skew.
void note_clock(const SharedRecord& shared, const qor_record::ids::DeviceId& peer, bool skewed,
                std::uint64_t at_ms);

// The name the family state holds for `device`, when it holds text there
// (what the diagnostics show for this computer).
std::optional<std::string> diagnostics_json(const SharedRecord& shared,
                                            const qor_record::ids::DeviceId& device);

}  // namespace qor_state
