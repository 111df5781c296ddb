#pragma once
// The threads of this process by name, read from /proc, for tests of code
// that starts, names and ends threads of its own.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace qor_testkit {

// The names of this process's threads now (each cut to 15 bytes by the
// system).
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  return names;
}

inline std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  for (const auto& t : thread_names()) n += t == name ? 1 : 0;
  return n;
}

// Polls until `ready()` holds, for at most `limit` of real time: for
// waiting on another thread's progress that has no signal of its own.
template <class Pred>
bool eventually(Pred ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qor_testkit
