#pragma once
// Builders of the family state's key texts. A key names one field of one
// thing ("device/{id}/{field}"); identifiers appear in their text forms so
// that every device builds the same key for the same field.

#include <string>
#include <string_view>

#include "qor/record/formats/ids.hpp"

namespace qor_record::state::keys {

// "device/{device}/{field}"
std::string device(const ids::DeviceId& device, std::string_view field);
// "person/{person}/{field}"
std::string person(const ids::PersonId& person, std::string_view field);
// "folder/{person}/{filler}/{field}", the filler being the text of the
// device or source whose photos fill the folder.
std::string folder(const ids::PersonId& person, std::string_view filler, std::string_view field);

}  // namespace qor_record::state::keys
