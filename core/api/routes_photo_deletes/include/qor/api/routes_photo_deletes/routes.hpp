#pragma once
// What a delete here or of extra copies would take, photo by photo
// (POST /api/v1/photos/lookup), and the deletes themselves as jobs
// (POST /api/v1/photos/delete-here, /api/v1/photos/delete-extra-copies)
// that stop between photos once cancelled.

#include <cstdint>
#include <expected>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/api/server/router.hpp"
#include "qor/library/core/extra_copies.hpp"
#include "qor/library/core/library.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_api::routes_photo_deletes {

using server::Answer;
using server::AppState;

asio::awaitable<Answer> post_photos_lookup(const AppState& state, http::Request& req);
asio::awaitable<Answer> post_delete_here(const AppState& state, http::Request& req);
asio::awaitable<Answer> post_delete_extra_copies(const AppState& state, http::Request& req);

// The extra-copy review of a lookup: the page's plans and, when `summary`
// is literally true, the summary of the whole list.
asio::awaitable<Answer> lookup_extra_copies(qor_library::core::Library library,
                                            std::vector<qor_record::ids::Hash32> hashes,
                                            const nlohmann::json& body);

struct PageBounds {
  std::uint64_t offset = 0;
  std::uint64_t limit = 100;
};
// `offset` and `limit` of a lookup body: values of another JSON type take
// their defaults; the limit is held within [min_limit, 500].
PageBounds lookup_page(const nlohmann::json& body, std::uint64_t min_limit);

// The "expect_keep" member of a delete-extra-copies body: per photo, the
// paths it was shown to keep. Not an object: no expectations. A member name
// that is no hash is refused before its value is looked at.
std::expected<qor_library::core::extra_copies::ExpectKeep, errors::ApiError> expect_keep_of(
    const nlohmann::json& body);

void add_routes(server::Router& router);

}  // namespace qor_api::routes_photo_deletes
