#pragma once

#include <system_error>

#include "qor/library/watch/watcher.hpp"

namespace qor_library::watch {

// A facility failure as the I/O error of an `IndexError`: its message is
// the kind's name ("watch_limit", "not_found", ...).
std::error_code folder_events_error(qor_file_events::ErrorKind kind);

}  // namespace qor_library::watch
