#pragma once
// The application's context, built on a thread with an 8 MiB stack before
// anything else of the window is made: the page's files and policy the
// shell serves, checked once. A failure there ends the process (101).

#include <functional>
#include <string>

namespace qor_desktop {

inline constexpr std::size_t kContextStack = 8u << 20;

// Runs `build` on a thread with an 8 MiB stack and waits for it; false,
// with the failure's text in `why`, when it threw. Aborts when no such
// thread can be made.
bool run_on_context_thread(const std::function<void()>& build, std::string& why);

// Checks that the built-in page is whole; throws when it is not.
void build_app_context();

}  // namespace qor_desktop
