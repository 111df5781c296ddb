#pragma once
// Shared pieces of this module's tests: a shell command's output, the app
// log's warnings caught in memory, and ready-made identifiers.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qor/applog/event.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_incoming_test {

// Standard output of a shell command, its last line feed removed.
inline std::string shell(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct Logged {
  qor_applog::Level level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Catches every event of the test program; installed once, on first use.
class CaughtLog : public qor_applog::Sink {
 public:
  static CaughtLog& get() {
    static std::shared_ptr<CaughtLog> sink = [] {
      auto s = std::make_shared<CaughtLog>();
      qor_applog::install_default_sink(s);
      return s;
    }();
    return *sink;
  }
  bool enabled(qor_applog::Level, std::string_view) const override { return true; }
  void write(const qor_applog::Event& e) const override {
    Logged l{e.level, std::string(e.message), {}};
    for (const auto& f : e.fields) l.fields.emplace_back(std::string(f.name), f.value);
    std::lock_guard lock(mu_);
    events_.push_back(std::move(l));
  }
  std::vector<Logged> take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Logged> events_;
};

inline qor_record::ids::DeviceId device(std::uint8_t b) {
  qor_record::ids::DeviceId d;
  d.bytes.fill(b);
  return d;
}
inline qor_record::ids::PersonId person(std::uint8_t b) {
  qor_record::ids::PersonId p;
  p.bytes.fill(b);
  return p;
}

}  // namespace qor_incoming_test
