#pragma once
// Helpers of the folder-event tests: records built byte for byte as the
// kernel lays them out, and a handler that keeps what it is given.

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qor/file_events/watcher.hpp"

namespace file_events_test {

using namespace qor_file_events;

struct Rec {
  int wd;
  std::uint32_t mask;
  std::uint32_t cookie = 0;
  std::string name = {};
};

// One inotify record: the header, then the name padded with NULs to a
// multiple of 16 bytes, as the kernel writes it.
inline void append(std::vector<std::byte>& buf, const Rec& r) {
  std::uint32_t len =
      r.name.empty() ? 0 : static_cast<std::uint32_t>((r.name.size() / 16 + 1) * 16);
  inotify_event head{};
  head.wd = r.wd;
  head.mask = r.mask;
  head.cookie = r.cookie;
  head.len = len;
  std::size_t at = buf.size();
  buf.resize(at + sizeof head + len);
  std::memcpy(buf.data() + at, &head, sizeof head);
  std::memcpy(buf.data() + at + sizeof head, r.name.data(), r.name.size());
}

inline std::vector<std::byte> records(std::initializer_list<Rec> rs) {
  std::vector<std::byte> buf;
  for (const auto& r : rs) append(buf, r);
  return buf;
}

inline Event ev(Kind k, std::vector<std::string> paths, Detail d = Detail::none) {
  return Event{k, d, std::move(paths), false};
}

// Keeps every result the watcher hands over and lets a test wait for one.
class Collector {
 public:
  Handler handler() {
    return [this](Result r) {
      std::lock_guard lock(mu_);
      results_.push_back(std::move(r));
      cv_.notify_all();
    };
  }

  // Waits (real time, generously) until `pred` holds for the results so far.
  bool wait_for(const std::function<bool(const std::vector<Result>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(results_); });
  }

  bool wait_event(Kind k, const std::string& path, Detail d = Detail::none) {
    return wait_for([&](const std::vector<Result>& rs) { return contains(rs, k, path, d); });
  }

  std::vector<Result> snapshot() {
    std::lock_guard lock(mu_);
    return results_;
  }

  std::vector<Event> events() {
    std::vector<Event> out;
    for (auto& r : snapshot()) {
      if (r) out.push_back(*r);
    }
    return out;
  }

  std::vector<Error> errors() {
    std::vector<Error> out;
    for (auto& r : snapshot()) {
      if (!r) out.push_back(r.error());
    }
    return out;
  }

  std::string dump() {
    std::string out;
    for (auto& r : snapshot()) {
      out += r ? describe(*r) : std::string(r.error().message());
      out += '\n';
    }
    return out;
  }

  // Whether an event of kind `k` (and detail `d`) names `path`.
  static bool contains(const std::vector<Result>& rs, Kind k, const std::string& path,
                       Detail d = Detail::none) {
    for (const auto& r : rs) {
      if (!r || r->kind != k || r->detail != d) continue;
      for (const auto& p : r->paths) {
        if (p == path) return true;
      }
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Result> results_;
};

}  // namespace file_events_test

namespace qor_file_events {
inline void PrintTo(const Event& e, std::ostream* os) { *os << describe(e); }
}  // namespace qor_file_events
