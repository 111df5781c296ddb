/*
 * Collects timed marks in memory until a flush takes the whole list in one swap and logs each mark
 * as an info line.
 */
#include "qor/applog/startup.hpp"

#include <mutex>

#include "qor/applog/event.hpp"

namespace qor_applog::startup {

namespace {
std::mutex g_mu;
// Never freed, so a mark made while static objects are being destroyed still finds the list.
std::vector<Mark>& held() {
  static std::vector<Mark>* marks = new std::vector<Mark>();
  return *marks;
}
}  // namespace

void mark(std::string text, std::uint64_t since_start_ms) {
  std::lock_guard lock(g_mu);
  held().push_back(Mark{std::move(text), since_start_ms});
}

std::vector<Mark> take() {
  std::lock_guard lock(g_mu);
  std::vector<Mark> out;
  out.swap(held());
  return out;
}

void flush(std::string_view target) {
  // Lines are written outside the lock.
  for (const Mark& m : take()) info(target, m.text, {num("since_start_ms", m.since_start_ms)});
}

}  // namespace qor_applog::startup
