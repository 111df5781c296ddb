#pragma once
// The drive engine's one error as the page receives it. The page words
// drives as "backup drives", so the answers the user can act on have fixed
// texts here; the internal failures carry the engine's own text.

#include "qor/api/errors/api_error.hpp"
#include "qor/roles/usb/error.hpp"

namespace qor_state::drives {

using qor_api::errors::ApiError;
using qor_roles::usb::MirrorError;

// Every kind maps: a pulled drive reads as one not plugged in, a full
// drive gives the two sizes, a skewed clock is the engine state's 409.
ApiError mirror_error(const MirrorError& e);

}  // namespace qor_state::drives
