#pragma once
// The kept copies of an open Viewer library as the plan reaches them: the
// library's own kept-copy operations behind `KeptCopies`.
//
//   const LibraryCopies copies(library);
//   auto plan = plan_kept(copies, wishes);

#include "qor/library/core/viewer.hpp"
#include "qor/roles/viewer_kept/plan.hpp"

namespace qor_roles::viewer_kept {

// The want as the library places it.
qor_library::core::viewer::KeptWant library_want(const KeptWant& want);

class LibraryCopies final : public KeptCopies {
 public:
  explicit LibraryCopies(Library library) : library_(std::move(library)) {}

  Result<std::set<std::pair<std::string, Hash32>>> kept_copies_present() const override;
  Result<std::optional<NameAndSize>> photo_name_and_size(const Hash32& hash) const override;
  Result<std::uint64_t> fill_kept_from_here(const KeptWant& want) const override;
  Result<std::vector<qor_library::index::AlbumLinkRow>> kept_links() const override;
  Result<std::optional<std::filesystem::path>> original_file(const Hash32& hash) const override;

 private:
  Library library_;
};

}  // namespace qor_roles::viewer_kept
