#pragma once
// A Viewer's two pulls from its Photo home: the catalogue of the Photo
// home's photos with their small previews, and the originals of the albums
// it keeps as copies.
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

// The album texts a kept pull names: the first 1000, of which those over
// 256 bytes are left out.
std::vector<std::string> kept_album_texts(std::vector<std::string> albums);

// Copies the originals the kept albums want (scope 4), each photo asked
// once from the offset of its part file, and places every arrived file in
// every album folder its wants name. The progress hears the photos and
// bytes to bring first. Takes the session over.
asio::awaitable<std::expected<PullReport, PullError>> pull_kept(Session session, Library library,
                                                                qor_clock::SharedClock clock,
                                                                std::vector<KeptWant> wants,
                                                                std::vector<std::string> albums,
                                                                Progress progress);

}  // namespace qor_transfer::replica
