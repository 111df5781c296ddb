#pragma once
// Request field checks and record refusals turned into API errors: the
// checks the routes and the engine state share for a request's fields (a
// list of photo hashes, the names of a family and its first person, a
// refused folder) and the API error of a refused record append.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/record/family/record/append_error.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_api::fields {

using errors::ApiError;

inline constexpr std::size_t kMaxHashes = 10'000;
inline constexpr std::size_t kMaxNameScalars = 40;

// 422 "validation_failed" naming the one field and its reason.
inline ApiError bad_field(std::string_view field, std::string_view reason) {
  return ApiError::bad_field(field, reason);
}
// The body's "hashes" in request order: an array of 1 to 10,000 photo
// hashes, else the field's error.
std::expected<std::vector<qor_record::ids::Hash32>, ApiError> hashes_field(
    const nlohmann::json& body);
// Each name not blank and at most 40 Unicode scalar values; the family
// name is judged (and reported) first.
std::expected<void, ApiError> validate_names(std::string_view family_name,
                                             std::string_view your_name);
// 422 for a folder check whose "refused" holds a reason.
std::optional<ApiError> refuse_folder(const nlohmann::json& check);
// 422 "validation_failed" for `field`, worded as the folder check words its
// refusals, when no file call may be given `path`: a NUL byte in it (the
// system would take the path cut short there and act on another folder),
// more bytes than the system takes in a path, or a name in it longer than
// a folder's name may be.
std::optional<ApiError> unusable_path(std::string_view path, std::string_view field);
// A clock skew is 409 "clock_skew"; every other refusal 500 with its text.
ApiError append_error(const qor_record::record::AppendError& e);

}  // namespace qor_api::fields
