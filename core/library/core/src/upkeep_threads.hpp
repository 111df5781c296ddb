#pragma once
// Starting the library's detached upkeep threads.

#include <functional>
#include <optional>
#include <string>

namespace qor_library::core {

// Starts `body` on a detached thread named `name` (as much of it as the
// system shows: 15 bytes);
// the reason when the thread could not be started.
std::optional<std::string> start_detached(const char* name, std::function<void()> body);

}  // namespace qor_library::core
