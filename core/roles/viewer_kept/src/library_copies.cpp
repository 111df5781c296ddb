/*
 * Adapts the library's own kept-copy operations to the interface the planner works against. Each
 * method passes its call to the held library and hands errors back unchanged; where the two sides
 * use different types, the values are rebuilt field by field, and nothing is cached between calls.
 */
#include "qor/roles/viewer_kept/library_copies.hpp"

namespace qor_roles::viewer_kept {

Result<std::set<std::pair<std::string, Hash32>>> LibraryCopies::kept_copies_present() const {
  return library_.kept_copies_present();
}

Result<std::optional<NameAndSize>> LibraryCopies::photo_name_and_size(const Hash32& hash) const {
  auto found = library_.photo_name_and_size(hash);
  if (!found) return std::unexpected(found.error());
  // A photo without a catalogue entry is a successful empty answer, which the planner counts as
  // missing instead of failing.
  if (!*found) return std::nullopt;
  return NameAndSize{std::move((*found)->first), (*found)->second};
}

qor_library::core::viewer::KeptWant library_want(const KeptWant& want) {
  qor_library::core::viewer::KeptWant in_library;
  in_library.name = want.name;
  in_library.hash = want.hash;
  in_library.size = want.size;
  in_library.dests.reserve(want.dests.size());
  for (const auto& d : want.dests) in_library.dests.push_back({d.album, d.folder});
  return in_library;
}

Result<std::uint64_t> LibraryCopies::fill_kept_from_here(const KeptWant& want) const {
  return library_.fill_kept_from_here(library_want(want));
}

Result<std::vector<qor_library::index::AlbumLinkRow>> LibraryCopies::kept_links() const {
  return library_.kept_links();
}

Result<std::optional<std::filesystem::path>> LibraryCopies::original_file(
    const Hash32& hash) const {
  return library_.original_file(hash);
}

}  // namespace qor_roles::viewer_kept
