#pragma once
// Named threads, for the few parts that need a thread of their own (a
// watcher, a system tool with a time limit) and for the runtime's workers.
// Names are the "qor-…" names that show in `ps -L` and debuggers; the
// system keeps at most 15 bytes of a name, so longer names are cut.

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace qor_async {

// Starts `fn` on a new thread that carries `name` from its first line.
std::thread start_thread(std::string name, std::function<void()> fn);

// Names the calling thread (cut to 15 bytes).
void set_current_thread_name(std::string_view name);
// The calling thread's name as the system reports it.
std::string current_thread_name();

}  // namespace qor_async
