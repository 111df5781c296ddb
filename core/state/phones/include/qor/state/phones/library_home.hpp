#pragma once
// The reports home of an open library: its phone-reports.cbor and its
// count of each phone's photos, read from the photo index.

#include "qor/library/core/library.hpp"
#include "qor/state/phones/phones.hpp"

namespace qor_state::phones {

// Photos of the phone the library holds (0 when none); none while the
// index is being rebuilt, when it cannot be read, or once the library has
// closed: the count does not keep the library open.
KeptCount kept_in(qor_library::core::WeakLibrary library);

// `ReportsHome::of` the library's hidden folder, with `kept_in` it.
ReportsHome library_home(const qor_library::core::Library& library, qor_files::SafeFs writer);

}  // namespace qor_state::phones
