#pragma once
// The steps a scan and a take-in share, and the scan's own pieces that
// stand apart from its order: the context, the apply with its deleted-here
// list, leftovers and preview requests.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "inner.hpp"
#include "qor/library/scan/apply.hpp"
#include "qor/library/scan/context.hpp"
#include "qor/library/scan/listing.hpp"

namespace qor_library::core {

// Wall milliseconds, a reading beyond the largest i64 taken as it.
std::int64_t wall_now_ms(const qor_clock::Clock& clock);

// The context of one scan or take-in. `received` is left out when the
// list's snapshot could not be taken.
qor_library::scan::ScanContext scan_context(Inner& inner,
                                            qor_library::owners::EffectiveFolders folders,
                                            std::unordered_set<std::string> origin_pending,
                                            bool with_received,
                                            std::optional<qor_library::incoming::Snapshot> snapshot,
                                            bool rebuild);

// Takes the hashes an apply brought back off the deleted-here list and
// saves it. Called holding the list's lock, only after the apply has
// committed, so that a rolled-back apply leaves the list as it was.
Result<void> take_back_deleted(const Library& library, Inner& inner,
                               std::span<const qor_record::ids::Hash32> taken_back);

// Under the writer and then the deleted-here lock: one apply and the save
// of the deleted-here list it asks for.
Result<qor_library::scan::ScanReport> apply_and_save(
    const Library& library, Inner& inner, const qor_library::scan::ScanContext& ctx,
    qor_library::scan::Prepared prepared, qor_library::scan::Reads reads,
    const std::optional<std::unordered_set<std::string>>& new_paths);

// Removes the leftovers that have waited long enough; gives those kept, in
// walk order. After a full scan the first-seen map holds only what this
// listing saw.
std::vector<qor_library::scan::Leftover> clear_leftovers(
    const Library& library, Inner& inner, std::vector<qor_library::scan::Leftover> leftovers,
    bool full);

// Hands the report's preview jobs on to the preview worker.
void queue_found_previews(const Library& library, const qor_library::scan::ScanReport& report);

}  // namespace qor_library::core
