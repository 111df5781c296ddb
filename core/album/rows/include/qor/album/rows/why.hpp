#pragma once
// Why a trip album is what it is, for its owner: when and from where the
// trip ran, why it ended, how it was divided, how its photos got in, and
// the trip rule settings that decided it.

#include <span>

#include <nlohmann/json.hpp>

#include "qor/album/rows/row.hpp"
#include "qor/album/rules/rules.hpp"

namespace qor_album::rows {

// An object for a trip album with facts; null for every other row. `rows`
// is the whole album set, for the other parts of the same trip.
nlohmann::json why_json(const AlbumRow& row, std::span<const AlbumRow> rows,
                        const qor_album::rules::TripSettings& settings);

}  // namespace qor_album::rows
