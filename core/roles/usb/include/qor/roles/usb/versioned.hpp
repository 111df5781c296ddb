#pragma once
// The reading rule of the drive engine's JSON documents, over bytes already
// read: the whole text is JSON, its top level carries "v" equal to 1, and
// only then does it become its type.

#include <filesystem>
#include <string_view>

#include "qor/library/qordir/json_file.hpp"
#include "qor/roles/usb/error.hpp"

namespace qor_roles::usb {

template <qor_library::qordir::JsonDocument T>
Result<T> parse_versioned(std::string_view bytes, const std::filesystem::path& path) {
  namespace q = qor_library::qordir;
  auto value = q::parse_json(bytes);
  if (!value)
    return std::unexpected(IndexError::json(path, qor_files::error::json_fault(value.error())));
  std::optional<std::uint64_t> v;
  if (value->is_object()) {
    if (auto it = value->find("v"); it != value->end()) v = q::as_u64(*it);
  }
  if (!v) return std::unexpected(IndexError::json(path, "no version field"));
  if (*v != q::kDocVersion) return std::unexpected(IndexError(IndexError::NewerVersion{path, *v}));
  auto doc = T::from_json(*value);
  if (!doc) return std::unexpected(q::wrong_kind(path));
  return std::move(*doc);
}

}  // namespace qor_roles::usb
