#pragma once
// Where a camera or card import goes, as the library's store takes it.
// qor_library_core answers it with its index and its store, and offers the
// memory, the plan and the import as members of `Library`.

#include "qor/record/formats/ids.hpp"

namespace qor_media::camera {

// Whose photos they are and the camera's source.
struct CameraTarget {
  qor_record::ids::PersonId person;
  qor_record::ids::SourceId source;
};

}  // namespace qor_media::camera
