#pragma once
// The photos a Viewer carries for the family's phones until a Photo home
// holds them, as the page reads them: a summary in the Viewer's state and
// the list of the carry route. An unreadable carry folder shows as empty.
// Both read the carry folder where they are called: callers run them on
// the blocking pool.

#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "qor/library/core/library.hpp"

namespace qor_roles::carry {

using qor_library::core::Library;
using qor_library::core::carry::CarriedPhoto;

// The sizes added up, stopping at the largest 64-bit value.
std::uint64_t carried_bytes(std::span<const CarriedPhoto> photos);

// {"photos", "bytes", "unexplained_files", "wrong_size_files"}.
nlohmann::json carry_json(const Library& library);

// {"photos": [{"hash", "size", "from", "taken_ms", "carried_ms"}, ...],
//  "unexplained_files", "wrong_size_files"}, in the scan's order.
nlohmann::json carry_list_json(const Library& library);

}  // namespace qor_roles::carry
