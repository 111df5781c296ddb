/*
 * Logs one fixed warning; the handle itself is closed by the caller's side.
 */
#include "inner.hpp"
#include "qor/applog/event.hpp"

namespace qor_library::core {

void note_handle_not_rolled_back() {
  qor_applog::warn(kLog, "index read: a read handle could not roll back and was closed");
}

}  // namespace qor_library::core
