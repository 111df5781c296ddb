#pragma once
// Hands a web link to the system's opener without waiting for it: its
// standard streams go to /dev/null and a thread of its own collects it.

#include <string>
#include <string_view>

namespace qor_desktop::shell {

// False, and nothing started, unless `link_allowed(link)`; false with one
// standard-error line when `tool` could not be started.
bool open_link(const std::string& link, const std::string& tool = "/usr/bin/xdg-open");

}  // namespace qor_desktop::shell
