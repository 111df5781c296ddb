#pragma once
// Setting up a new library: what the caller knows of the family, and the
// seams through which tests make the set-up fail part way.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"

namespace qor_library::core {

// The family's values for family.json.
struct NewFamily {
  std::string family;
  std::string genesis;
  std::string root_key;
  std::string family_name;
  std::string role;
  nlohmann::json key_ref;
  // The file system's name; looked up from the folder's volume when none.
  std::optional<std::string> fs;
};

struct CreateSeams {
  // Given to the set-up's safe file writer.
  qor_files::SafeFs::StepHook write_step;
  // Fills the bytes from the system's random source; an error when it
  // cannot. The system's own when empty.
  std::function<std::error_code(std::span<std::uint8_t>)> random;
};

// `Library::create_with_recovery_mark` with seams.
Result<Opened> create_library(LibraryConfig config, const NewFamily& family,
                              const qor_library::owners::FolderInputs& inputs,
                              std::optional<qor_library::qordir::RecoveryWordsMark> mark,
                              const CreateSeams& seams);

}  // namespace qor_library::core
