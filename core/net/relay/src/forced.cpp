/*
 * Keeps held endpoints as device and port pairs in one set behind one mutex, which each call locks
 * for its whole run. Being a set, it doesn't count holds: holding the same pair twice leaves one
 * entry, and a single clear releases it.
 */
#include "qor/net/relay/forced.hpp"

#include <mutex>
#include <set>
#include <utility>

namespace qor_net::relay {

namespace {

struct Register {
  std::mutex mu;
  std::set<std::pair<qor_record::ids::DeviceId, std::uint16_t>> held;
};

// A function-local static is built on first use, and C++ makes that safe when threads race.
Register& forced_register() {
  static Register r;
  return r;
}

}  // namespace

void hold_forced(const qor_record::ids::DeviceId& device, std::uint16_t port) {
  auto& r = forced_register();
  std::lock_guard lock(r.mu);
  r.held.emplace(device, port);
}

void clear_forced(const qor_record::ids::DeviceId& device, std::uint16_t port) {
  auto& r = forced_register();
  std::lock_guard lock(r.mu);
  r.held.erase({device, port});
}

bool is_forced(const qor_record::ids::DeviceId& device, std::uint16_t port) {
  auto& r = forced_register();
  std::lock_guard lock(r.mu);
  return r.held.contains({device, port});
}

std::size_t forced_count() {
  auto& r = forced_register();
  std::lock_guard lock(r.mu);
  return r.held.size();
}

}  // namespace qor_net::relay
