#pragma once
// Moving a file into the Trash the person sees in their file manager, so a
// delete the program makes on their behalf can be undone there.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "qor/files/system_error.hpp"

namespace qor_files::trash {

using qor_files::SystemError;

// A finished move; `trashed` is where the file now lies.
struct Moved {
  std::filesystem::path trashed;
};

class Trash {
 public:
  virtual ~Trash() = default;
  virtual std::string describe() const = 0;
  // Whether files of this folder could be moved to a Trash. Creates nothing.
  virtual bool available(const std::filesystem::path& folder) const = 0;
  virtual std::expected<Moved, SystemError> move_to_trash(
      const std::filesystem::path& path) const = 0;
};

// The system's Trash (on Linux the freedesktop.org Trash: the home Trash
// under the user's data folder, and a ".Trash-UID" folder at the top of
// other volumes).
class SystemTrash final : public Trash {
 public:
  static std::shared_ptr<const Trash> shared();
  std::string describe() const override { return "SystemTrash"; }
  bool available(const std::filesystem::path& folder) const override;
  std::expected<Moved, SystemError> move_to_trash(const std::filesystem::path& path) const override;
};

// n = 1: the name itself; from 2 on the number goes before the extension
// (photo.2.jpg, archive.tar.2.gz) or after a name without one (README.2,
// .hidden.2).
std::string numbered_name(std::string_view name, unsigned n);

}  // namespace qor_files::trash
