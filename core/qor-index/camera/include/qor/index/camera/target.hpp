#pragma once
// Where a camera or card import goes, as the library's store takes it.

#include "qor/log/ids.hpp"

namespace qor_index::camera {

// Whose photos they are and the camera's source.
struct CameraTarget {
  qor_log::ids::PersonId person;
  qor_log::ids::SourceId source;
};

}  // namespace qor_index::camera
