/*
 * Reads paging, tags and identifier lists out of requests for the route handlers. Readers that can
 * refuse return an ApiError in the expected, so the handler decides when to answer it. The tag
 * functions build on each other: the JSON text is hashed, the hash is formatted as a quoted tag,
 * and that tag is compared with the request's.
 */
#include "qor/api/server/helpers.hpp"

#include <fmt/format.h>

#include "qor/api/query/query.hpp"

namespace qor_api::server {
namespace {

using errors::ApiError;

}  // namespace

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::expected<Page, ApiError> page_of(std::string_view raw_query) {
  Page page;
  if (auto limit = query::get(raw_query, "limit")) {
    auto n = query::unsigned_of(*limit);
    // An absent limit keeps 100; 1 and 500 pass, 0 and 501 are refused rather than clamped.
    if (!n || *n == 0 || *n > kMaxPlainPage)
      return std::unexpected(ApiError::bad_field("limit", "out_of_range"));
    page.limit = *n;
  }
  if (auto cursor = query::get(raw_query, "cursor")) {
    auto n = query::unsigned_of(*cursor);
    if (!n) return std::unexpected(ApiError::bad_field("cursor", "not_allowed_characters"));
    page.offset = *n;
  }
  return page;
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Unsigned, so that bytes from 0x80 up are not sign-extended into the upper bits of the hash.
  // The product wraps modulo 2^64 by design.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Padding keeps the length fixed: a hash of 0x2a becomes "000000000000002a" inside its quotes.
std::string etag_of(std::string_view bytes) { return fmt::format("\"{:016x}\"", fnv1a64(bytes)); }

bool etag_is_current(const http::Headers& headers, std::string_view tag) {
  for (const auto& field : headers.fields()) {
    if (!http::iequals(field.name, "If-None-Match")) continue;
    if (!http::visible_ascii(field.value)) continue;
    std::string_view rest = field.value;
    // With the value `"a", W/"b"` and the tag `"b"`, the first piece differs; the second loses its
    // blank, then its W/, and matches.
    while (true) {
      const auto comma = rest.find(',');
      auto piece = trim_blanks(rest.substr(0, comma));
      if (piece == "*") return true;
      if (piece.size() >= 2 && piece.starts_with("W/")) piece.remove_prefix(2);
      if (piece == tag) return true;
      // Must come before the step below: npos + 1 wraps to 0, which would remove nothing and
      // repeat the same piece forever.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

http::Response answer_with_etag(const nlohmann::json& value, const http::Headers& headers) {
  std::string body;
  try {
    // Strict: a text that is not UTF-8 fails rather than changing the bytes
    // the tag is made of.
    body = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return ApiError::internal(e.what()).into_response();
  }
  const auto tag = etag_of(body);
  // The body is built even for a 304, since the tag comes from its bytes; only the sending is
  // saved.
  if (etag_is_current(headers, tag)) {
    http::Response r;
    r.status = 304;
    r.headers.set("ETag", tag);
    return r;
  }
  auto r = http::json(std::move(body));
  r.headers.set("ETag", tag);
  return r;
}

std::expected<std::vector<qor_record::ids::Hash32>, ApiError> hashes_of(
    const nlohmann::json& body) {
  std::vector<qor_record::ids::Hash32> out;
  if (!body.is_object()) return out;
  const auto it = body.find("hashes");
  if (it == body.end() || !it->is_array()) return out;
  // Counts skipped elements too, and bounds the reserve below.
  if (it->size() > kMaxBodyHashes)
    return std::unexpected(ApiError::bad_request("too many hashes in one call"));
  out.reserve(it->size());
  // Order and duplicates are kept, so the result may be shorter than the list but never reordered.
  for (const auto& e : *it) {
    if (!e.is_string()) continue;
    auto h = qor_record::ids::Hash32::from_str(e.get_ref<const std::string&>());
    if (!h) return std::unexpected(ApiError::bad_request("bad hash"));
    out.push_back(*h);
  }
  return out;
}

std::expected<std::vector<qor_record::ids::PersonId>, ApiError> parse_person_ids(
    std::span<const std::string> texts) {
  std::vector<qor_record::ids::PersonId> out;
  for (const auto& t : texts) {
    auto id = qor_record::ids::PersonId::from_str(t);
    if (!id) return std::unexpected(ApiError::bad_request("bad person id"));
    out.push_back(*id);
  }
  return out;
}

}  // namespace qor_api::server
