#pragma once
// What a Viewer's round reads of its kept list and does to its cache of
// opened originals. Each reads or writes the library's files: run on the
// blocking pool.

#include <cstddef>
#include <optional>
#include <set>
#include <vector>

#include "qor/library/core/library.hpp"
#include "qor/roles/viewer/viewer_round.hpp"

namespace qor_roles::viewer {

// Kept photos fetched at most per round.
inline constexpr std::size_t kKeptPerRound = 50;

// The kept photos; none when the kept list cannot be read.
std::set<Hash32> kept_photo_hashes(const Library& library);

// The kept photos without an original on this computer, in hash order, at
// most `most`. A photo whose original cannot be looked up is fetched; a
// cached original found counts as used now.
std::vector<Hash32> kept_without_original(const Library& library, std::size_t most = kKeptPerRound);

// The cache of opened originals cut to the family's `view_cache_gb`,
// sparing the kept photos; none when the cut failed.
std::optional<CacheCut> cut_cache_to_limit(const Library& library);

}  // namespace qor_roles::viewer
