#include "qor/api/fields/fields.hpp"

#include <limits.h>

#include <algorithm>
#include <string>

namespace qor_api::fields {
namespace {

// Unicode scalar values of valid UTF-8: every byte that does not continue
// a sequence starts one.
std::size_t scalars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

bool blank(std::string_view text) {
  // White space as the page's trim sees it: ASCII blanks and the common
  // Unicode spaces a name field may carry.
  while (!text.empty()) {
    bool cut = false;
    for (std::string_view space :
         {" ", "\t", "\n", "\r", "\v", "\f", "\u00A0", "\u2007", "\u202F", "\u3000"}) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        cut = true;
      }
    }
    if (!cut) break;
  }
  return text.empty();
}

bool good_name(std::string_view name) { return !blank(name) && scalars(name) <= kMaxNameScalars; }

}  // namespace

std::expected<std::vector<qor_record::ids::Hash32>, ApiError> hashes_field(
    const nlohmann::json& body) {
  const nlohmann::json* hashes = nullptr;
  if (body.is_object()) {
    auto it = body.find("hashes");
    if (it != body.end()) hashes = &*it;
  }
  if (!hashes || !hashes->is_array()) return std::unexpected(bad_field("hashes", "required"));
  if (hashes->empty() || hashes->size() > kMaxHashes)
    return std::unexpected(bad_field("hashes", "out_of_range"));
  std::vector<qor_record::ids::Hash32> out;
  out.reserve(hashes->size());
  for (const auto& item : *hashes) {
    if (!item.is_string()) return std::unexpected(bad_field("hashes", "not_allowed_characters"));
    auto h = qor_record::ids::Hash32::from_str(item.get_ref<const std::string&>());
    if (!h) return std::unexpected(bad_field("hashes", "not_allowed_characters"));
    out.push_back(*h);
  }
  return out;
}

std::expected<void, ApiError> validate_names(std::string_view family_name,
                                             std::string_view your_name) {
  if (!good_name(family_name)) return std::unexpected(bad_field("family_name", "required"));
  if (!good_name(your_name)) return std::unexpected(bad_field("your_name", "required"));
  return {};
}

std::optional<ApiError> refuse_folder(const nlohmann::json& check) {
  if (!check.is_object()) return std::nullopt;
  auto it = check.find("refused");
  if (it == check.end() || !it->is_string()) return std::nullopt;
  return ApiError::validation_failed("folder").with_details(
      {{"reason", *it}, {"fields", {{"folder", "refused"}}}});
}

std::optional<ApiError> unusable_path(std::string_view path, std::string_view field) {
  const auto refused = [field](std::string_view message, std::string_view problem) {
    return ApiError::validation_failed(std::string(field) + " " + std::string(message))
        .with_details(ApiError::validation_fields({{std::string(field), std::string(problem)}}));
  };
  if (path.find('\0') != std::string_view::npos) {
    return refused("must not hold a NUL character", "not_allowed_characters");
  }
  // PATH_MAX counts the NUL that ends the path.
  if (path.size() >= PATH_MAX) return refused("is too long for a folder", "too_long");
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    if (slash - at > NAME_MAX) return refused("holds a folder name that is too long", "too_long");
    at = slash + 1;
  }
  return std::nullopt;
}

ApiError append_error(const qor_record::record::AppendError& e) {
  if (e.kind() == qor_record::record::AppendError::Kind::clock_skewed) {
    return ApiError::conflict(
               "the clock of this computer and the clock of a phone differ by more than 24 hours: "
               "no change to "
               "the family is written until the clocks agree")
        .with_details({{"reason", "clock_skew"}});
  }
  // Not a fault of the engine: the change waits, as every own change does,
  // until another device sends back what this computer's record lost (or the
  // person goes on without it from Diagnostics).
  if (e.kind() == qor_record::record::AppendError::Kind::own_log_waits) {
    return ApiError::conflict(e.message()).with_details({{"reason", "own_log_waits"}});
  }
  return ApiError::internal(e.message());
}

}  // namespace qor_api::fields
