#pragma once
// What the engine hands the desktop's programs: never a path the page gave,
// only a photo's file, a listed file or one of the library's folders, each
// found here and checked to lie inside the library.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <variant>

#include "qor/api/errors/api_error.hpp"
#include "qor/open_in_system/paths.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_state {

struct PhotoFile {
  std::filesystem::path library_folder;
  std::filesystem::path file;
  std::uint8_t media = 0;  // 1 photo, 2 video
};

struct MainFolder {};
struct PersonFolder {
  qor_record::ids::PersonId person;
};
struct DeviceFolder {
  qor_record::ids::DeviceId device;
};
struct CameraFolder {
  qor_record::ids::PersonId person;
  qor_record::ids::SourceId camera;
};
using FolderTarget = std::variant<MainFolder, PersonFolder, DeviceFolder, CameraFolder>;

// An answer refused, and the short word the log line gives for it.
struct Refused {
  qor_api::errors::ApiError error;
  std::string kind;

  static Refused not_on_this_computer();
  static Refused in_use();
  static Refused from_file(qor_open_in_system::OpenRefusal r);
};

}  // namespace qor_state
