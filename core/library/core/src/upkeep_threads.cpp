#include "upkeep_threads.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace qor_library::core {

std::optional<std::string> start_detached(const char* name, std::function<void()> body) {
  // The system takes at most 15 bytes and refuses a longer name outright.
  std::string shown(name);
  if (shown.size() > 15) shown.resize(15);
  try {
    std::thread([shown = std::move(shown), body = std::move(body)] {
      pthread_setname_np(pthread_self(), shown.c_str());
      body();
    }).detach();
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace qor_library::core
