/*
 * Sets and reads the calling thread's name, and starts threads that carry a given name.
 */
#include "qor/async/thread.hpp"

#include <pthread.h>

namespace qor_async {

void set_current_thread_name(std::string_view name) {
  // Linux refuses names over 15 bytes outright; cut them instead.
  std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buf[32] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

std::thread start_thread(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] {
    // Done inside the new thread, as the call names whichever thread makes it, and before `fn`, so
    // the work runs under its name from the start.
    set_current_thread_name(name);
    fn();
  });
}

}  // namespace qor_async
