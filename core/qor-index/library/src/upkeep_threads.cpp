/*
 * Runs a callable on a new detached, named thread and turns a failed start into a returned text
 * instead of an exception.
 */
#include "upkeep_threads.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace qor_index::library {

std::optional<std::string> start_detached(const char* name, std::function<void()> body) {
  try {
    // The closure copies only the pointer `name`, so the text must stay alive until the thread has
    // read it; a string literal does.
    std::thread([name, body = std::move(body)] {
      pthread_setname_np(pthread_self(), name);
      body();
    }).detach();
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace qor_index::library
