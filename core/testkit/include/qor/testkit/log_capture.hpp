#pragma once
// Keeps the app-log events of chosen targets for tests. The process has one
// sink, installed at the first use; tests clear it before they act.

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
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

namespace log_capture_detail {

// What the process's one sink kept: every event of a target under "qor_".
class Store final : public qor_applog::Sink {
 public:
  static constexpr std::string_view kRoot = "qor_";

  bool enabled(qor_applog::Level, std::string_view target) const override {
    return target.starts_with(kRoot);
  }
  void write(const qor_applog::Event& e) const override {
    LoggedEvent le{e.level, std::string(e.target), std::string(e.message), {}};
    for (const auto& f : e.fields) le.fields.emplace(std::string(f.name), f.value);
    std::lock_guard lock(mu);
    events.push_back(std::move(le));
  }

  mutable std::mutex mu;
  mutable std::vector<LoggedEvent> events;
};

}  // namespace log_capture_detail

// The events of the targets under one prefix. The sink keeps every "qor_"
// target whichever prefix was asked for first: one sink serves the whole
// process, and when it kept only the first prefix's targets, a suite
// watching "qor_net::" left a later suite of the same process, watching
// "qor_api::", seeing nothing.
class LogCapture final {
 public:
  // Every target whose name begins with `prefix` (e.g. "qor_index::"), which
  // begins with "qor_".
  static LogCapture& get(std::string_view prefix = "qor_") {
    using log_capture_detail::Store;
    if (!prefix.starts_with(Store::kRoot)) {
      throw std::invalid_argument("LogCapture keeps the targets under \"qor_\" only");
    }
    static const std::shared_ptr<Store> store = [] {
      auto s = std::make_shared<Store>();
      qor_applog::install_default_sink(s);
      return s;
    }();
    static std::mutex views_mu;
    static std::map<std::string, LogCapture, std::less<>> views;
    std::lock_guard lock(views_mu);
    auto it = views.find(prefix);
    if (it == views.end()) {
      it = views.try_emplace(std::string(prefix), std::string(prefix), *store).first;
    }
    return it->second;
  }
  LogCapture(std::string prefix, const log_capture_detail::Store& store)
      : prefix_(std::move(prefix)), store_(store) {}

  // Forgets every event kept, of any prefix.
  void clear() {
    std::lock_guard lock(store_.mu);
    store_.events.clear();
  }
  std::vector<LoggedEvent> with_message(std::string_view message) const {
    std::lock_guard lock(store_.mu);
    std::vector<LoggedEvent> out;
    for (const auto& e : store_.events) {
      if (mine(e) && e.message == message) out.push_back(e);
    }
    return out;
  }
  std::vector<LoggedEvent> all() const {
    std::lock_guard lock(store_.mu);
    std::vector<LoggedEvent> out;
    for (const auto& e : store_.events) {
      if (mine(e)) out.push_back(e);
    }
    return out;
  }

 private:
  bool mine(const LoggedEvent& e) const { return e.target.starts_with(prefix_); }

  std::string prefix_;
  const log_capture_detail::Store& store_;
};

}  // namespace qor_testkit
