#pragma once
// Starting the library's detached upkeep threads.

#include <functional>
#include <optional>
#include <string>

namespace qor_index::library {

// Starts `body` on a detached thread named `name` (at most 15 bytes);
// the reason when the thread could not be started.
std::optional<std::string> start_detached(const char* name, std::function<void()> body);

}  // namespace qor_index::library
