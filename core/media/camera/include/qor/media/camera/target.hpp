#pragma once
// Where a camera or card import goes, as the library's store takes it.

#include "qor/record/formats/ids.hpp"

namespace qor_media::camera {

// Whose photos they are and the camera's source.
struct CameraTarget {
  qor_record::ids::PersonId person;
  qor_record::ids::SourceId source;
};

}  // namespace qor_media::camera
