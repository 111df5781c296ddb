#pragma once
// The photo routes of the local API: the photo list with its filters, the
// calendar, the hash list and one photo; the photo object other lists use;
// the light read that hides a slow list behind a recent answer.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/api/request_log/request_log.hpp"
#include "qor/api/routes_photos/host.hpp"
#include "qor/api/server/router.hpp"
#include "qor/library/core/photo_reads.hpp"

namespace qor_api::routes_photos {

using qor_library::core::PhotoItem;
using qor_library::core::PhotoQuery;
using server::Answer;

inline constexpr std::size_t kMaxNameChars = 100;
inline constexpr std::uint64_t kMaxListedHashes = 100'000;
inline constexpr std::chrono::milliseconds kLightWait{250};
inline constexpr std::int64_t kLightMaxAgeMs = 60'000;
// Stands for the folders of cameras that have none: no file lies there,
// so the filter matches nothing rather than everything.
inline constexpr std::string_view kNoCameraFolder = "?no folder of that camera";

// The filters of the query without cameras and names: persons, devices,
// dates, the three switches (only "true" turns one on), a limit that is a
// number (others are dropped) and the cursor. The first refusal wins.
std::expected<PhotoQuery, ApiError> photo_query_of(std::string_view raw_query);
// As above, with the folders of the "camera" parameters.
std::expected<PhotoQuery, ApiError> photo_query_for(const PhotoHost& host,
                                                    std::string_view raw_query);
// As above, with "place_name", "album_name" and "place" resolved on the
// blocking pool and intersected.
asio::awaitable<std::expected<PhotoQuery, ApiError>> photo_query_named(
    std::shared_ptr<PhotoHost> host, std::string_view raw_query);

// The text after the last ".", A-Z lowered; "bin" without a dot.
std::string format_of(std::string_view name);
// The photo object of lists. Keys in byte order.
nlohmann::json photo_item_json(const PhotoItem& item, bool place_estimated);
// "gps_corrected", then "date_unknown", each when it applies.
nlohmann::json photo_flags(const qor_library::index::PhotoRow& row);

// What tests cannot cause otherwise.
struct RouteSeams {
  // Runs inside every blocking read of the library, before it.
  std::function<void()> in_blocking_read;
};

// One page of the list as its JSON answer; fills the log note.
asio::awaitable<std::expected<nlohmann::json, ApiError>> photos_answer(
    Library library, PhotoQuery query, std::shared_ptr<request_log::Note> note,
    RouteSeams seams = {});

// Runs `work` as a task of its own, remembering a success under `key`; waits
// up to 250 ms for it, then answers an answer remembered under `key` in the
// last 60 s if there is one and lets the task finish alone, else waits on.
using LightWork = std::function<asio::awaitable<std::expected<nlohmann::json, ApiError>>()>;
asio::awaitable<Answer> light_read(std::shared_ptr<PhotoHost> host, std::string key,
                                   LightWork work);

// GET /api/v1/photos, /photos/calendar, /photos/hashes, /photos/{hash}
// and the media route below.
void add_routes(server::Router& router, HostOf host_of = engine_hosts(), RouteSeams seams = {});

// GET /api/v1/media/{hash}/{variant}: "preview-320" and "preview-1600"
// through the preview gates, and "original" whole or by one byte range,
// streamed. Every answer carries "no-store" and the quoted hash as ETag.
void add_media_route(server::Router& router, HostOf host_of = engine_hosts(),
                     RouteSeams seams = {});

}  // namespace qor_api::routes_photos
