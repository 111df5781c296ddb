#pragma once
// Keeps the app-log events of chosen targets for tests. The process has one
// sink, installed at the first use; tests clear it before they act.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qor/applog/event.hpp"

namespace qor_testkit {

struct LoggedEvent {
  qor_applog::Level level;
  std::string target;
  std::string message;
  std::map<std::string, std::string> fields;
};

class LogCapture final : public qor_applog::Sink {
 public:
  // Every target whose name begins with `prefix` (e.g. "qor_index::").
  static LogCapture& get(std::string_view prefix = "qor_") {
    static const std::shared_ptr<LogCapture> sink = [prefix] {
      auto s = std::make_shared<LogCapture>(std::string(prefix));
      qor_applog::install_default_sink(s);
      return s;
    }();
    return *sink;
  }
  explicit LogCapture(std::string prefix) : prefix_(std::move(prefix)) {}

  bool enabled(qor_applog::Level, std::string_view target) const override {
    return target.substr(0, prefix_.size()) == prefix_;
  }
  void write(const qor_applog::Event& e) const override {
    LoggedEvent le{e.level, std::string(e.target), std::string(e.message), {}};
    for (const auto& f : e.fields) le.fields.emplace(std::string(f.name), f.value);
    std::lock_guard lock(mu_);
    events_.push_back(std::move(le));
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  std::vector<LoggedEvent> with_message(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<LoggedEvent> out;
    for (const auto& e : events_) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  std::vector<LoggedEvent> all() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::string prefix_;
  mutable std::mutex mu_;
  mutable std::vector<LoggedEvent> events_;
};

}  // namespace qor_testkit
