/*
 * Forwards two queries to the library and wraps its errors as MirrorError, so callers handle one
 * error type; an empty path result is passed on as it is, not as an error.
 */
#include "qor/roles/usb/library_source.hpp"

namespace qor_roles::usb {

std::expected<std::vector<ReplicaItem>, MirrorError> LibrarySource::items() const {
  auto items = library_.replica_items();
  if (!items) return std::unexpected(MirrorError(std::move(items.error())));
  return std::move(*items);
}

std::expected<std::optional<std::filesystem::path>, MirrorError> LibrarySource::file(
    const Hash32& hash) const {
  auto path = library_.original_file(hash);
  if (!path) return std::unexpected(MirrorError(std::move(path.error())));
  return std::move(*path);
}

}  // namespace qor_roles::usb
