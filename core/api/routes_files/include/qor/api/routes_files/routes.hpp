#pragma once
// The routes that hand the library's files to the desktop's programs
// (open or reveal a photo, open a folder) and those of the files not from
// a phone (the list, reveal one, take them all in).

#include <cstdint>
#include <optional>
#include <string_view>

#include "qor/api/server/router.hpp"

namespace qor_api::routes_files {

using server::Answer;
using server::AppState;

asio::awaitable<Answer> post_photo_open(const AppState& state, http::Request& req);
asio::awaitable<Answer> post_photo_reveal(const AppState& state, http::Request& req);
asio::awaitable<Answer> post_folders_open(const AppState& state, http::Request& req);
asio::awaitable<Answer> get_files_not_from_a_phone(const AppState& state, http::Request& req);
asio::awaitable<Answer> post_file_not_from_a_phone_reveal(const AppState& state,
                                                          http::Request& req);
asio::awaitable<Answer> post_files_not_from_a_phone_take_in(const AppState& state,
                                                            http::Request& req);

// Decimal digits with one optional leading "+" or "-", within 64 bits.
std::optional<std::int64_t> parse_file_id(std::string_view text);

void add_routes(server::Router& router);

}  // namespace qor_api::routes_files
