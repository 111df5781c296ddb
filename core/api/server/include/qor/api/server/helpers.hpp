#pragma once
// Helpers many routes share: offset paging of plain lists, JSON answers
// with an entity tag and the If-None-Match check, hash lists of request
// bodies and identifier lists of the query string. None keeps state.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/api/http/message.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_api::server {

// Without blanks and tabs at either end.
std::string_view trim_blanks(std::string_view s);

struct Page {
  std::uint64_t offset = 0;
  std::uint64_t limit = 100;

  bool operator==(const Page&) const = default;
};

inline constexpr std::uint64_t kMaxPlainPage = 500;
inline constexpr std::size_t kMaxBodyHashes = 100'000;

// "limit" (1..500, default 100) before "cursor" (any unsigned, default 0):
// a request with both wrong reports only the limit.
std::expected<Page, errors::ApiError> page_of(std::string_view raw_query);

// 64-bit FNV-1a.
std::uint64_t fnv1a64(std::string_view bytes);
// The strong tag of these bytes: a quote, 16 lower-case hex digits, a quote.
std::string etag_of(std::string_view bytes);

// True when some If-None-Match value of the request names `tag` (also
// behind "W/") or is "*". Values with control bytes are skipped.
bool etag_is_current(const http::Headers& headers, std::string_view tag);

// 200 with the compact JSON and its tag, or 304 with the tag alone when
// the request already has it.
http::Response answer_with_etag(const nlohmann::json& value, const http::Headers& headers);

// The "hashes" list of a body: absent or not a list is empty; more than
// 100,000 elements of any kind are refused before one is read; elements
// that are no string are skipped; a string that is no hash is refused.
std::expected<std::vector<qor_record::ids::Hash32>, errors::ApiError> hashes_of(
    const nlohmann::json& body);

// Each text a person id, in order; the first that is not refuses the lot.
std::expected<std::vector<qor_record::ids::PersonId>, errors::ApiError> parse_person_ids(
    std::span<const std::string> texts);

}  // namespace qor_api::server
