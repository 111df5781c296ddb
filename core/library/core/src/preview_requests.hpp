#pragma once

#include "inner.hpp"

namespace qor_library::core {

// Writes finished previews through the library's writer; fails once the
// writer is gone.
PreviewRecording::Write preview_rows_write(Inner& inner);

}  // namespace qor_library::core
