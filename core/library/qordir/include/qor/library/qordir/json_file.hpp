#pragma once
// The one reading rule of the small JSON documents: the whole file is
// parsed, its top-level object must carry the member "v" with exactly the
// version this program writes, and only then is it turned into its type.
// A missing file is no error: the caller decides what its absence means.

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor/files/error.hpp"

namespace qor_library::qordir {

using qor_files::error::IndexError;
template <class T>
using Result = std::expected<T, IndexError>;

// The version of every document this program reads and writes.
inline constexpr std::uint64_t kDocVersion = 1;

// Parses one whole JSON text (nothing but white space after the value). On
// failure, the kind of fault and where the reader met it: line from 1,
// column counted in bytes before the fault on its line.
std::expected<nlohmann::json, qor_files::error::JsonReadFault> parse_json(std::string_view text);

// The value as an unsigned integer: a JSON integer that is not negative.
std::optional<std::uint64_t> as_u64(const nlohmann::json& value);

// The error for a parsed document that does not fit its type. The fault
// is found in the value, not in the text, so it has no position.
IndexError wrong_kind(const std::filesystem::path& path);

// A document type: builds itself from a parsed value, or gives none when
// the value does not fit (see JsonMembers).
template <class T>
concept JsonDocument = requires(const nlohmann::json& value) {
  { T::from_json(value) } -> std::same_as<std::optional<T>>;
};

// The file as a free value (objects keep their members sorted by key),
// after the version check; none when the file does not exist.
Result<std::optional<nlohmann::json>> read_json_value(const std::filesystem::path& path);

// The file as a document of type T, or as a free value for nlohmann::json.
template <class T>
requires(JsonDocument<T> || std::same_as<T, nlohmann::json>) Result<std::optional<T>> read_json(
    const std::filesystem::path& path) {
  auto value = read_json_value(path);
  if constexpr (std::same_as<T, nlohmann::json>) {
    return value;
  } else {
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::nullopt;
    auto doc = T::from_json(**value);
    if (!doc) return std::unexpected(wrong_kind(path));
    return doc;
  }
}

}  // namespace qor_library::qordir
