#pragma once
// The copy pass reading a real library: its replica list and the present
// person-folder file of each photo.

#include "qor/library/core/library.hpp"
#include "qor/roles/usb/mirror.hpp"

namespace qor_roles::usb {

class LibrarySource final : public PhotoSource {
 public:
  // The library must outlive the source.
  explicit LibrarySource(const qor_library::core::Library& library) : library_(library) {}

  std::expected<std::vector<ReplicaItem>, MirrorError> items() const override;
  std::expected<std::optional<std::filesystem::path>, MirrorError> file(
      const Hash32& hash) const override;

 private:
  const qor_library::core::Library& library_;
};

}  // namespace qor_roles::usb
