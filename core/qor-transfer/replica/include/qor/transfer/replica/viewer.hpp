#pragma once
// A Viewer's pull of its Photo home's catalogue with its small previews.
//
//   auto r = co_await pull_catalogue_with(std::move(session), library, clock,
//                                         kSmallPreviewLimit, progress, refresh);
//   if (r && r->catalogue_added > 0) ...     // new photos to announce

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "qor/transfer/replica/files.hpp"

namespace qor_transfer::replica {

// Small previews one catalogue pass asks at most, as the Viewer's periodic
// work runs it.
inline constexpr std::uint64_t kSmallPreviewLimit = 2000;

// Brings the catalogue in step (scope 3): the months that differ, and with
// `refresh_small_previews` every month of a photo without its small
// preview here, are stored in one library step; then the small previews
// still lacking are asked, newest first, at most `preview_limit`. While
// the disk guard has stopped writing nothing changes: the report says
// `disk_full`. Takes the session over.
asio::awaitable<std::expected<PullReport, PullError>> pull_catalogue_with(
    Session session, Library library, qor_clock::SharedClock clock, std::uint64_t preview_limit,
    Progress progress, bool refresh_small_previews);

}  // namespace qor_transfer::replica
