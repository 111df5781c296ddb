/*
 * Sorts each stop of the web process by the time since the last reload, under one lock so that
 * concurrent stops are judged in turn. The lock is held while `reload` runs, so `reload` must not
 * call `stopped` itself.
 */
#include "qor/desktop/shell/recovery.hpp"

#include "log_target.hpp"
#include "qor/applog/event.hpp"

namespace qor_desktop::shell {

std::string_view action_name(Action a) {
  switch (a) {
    case Action::Ignore: return "Ignore";
    case Action::Reload: return "Reload";
    case Action::GiveUp: return "GiveUp";
  }
  return "Ignore";
}

Action Recovery::stopped(const std::function<std::optional<std::string>()>& reload) {
  std::lock_guard lock(mu_);
  const auto now = clock_->monotonic();
  std::optional<Action> action;
  if (last_reload_) {
    // Whole seconds, rounded down: 1999 ms gives 1 and is ignored, 2000 ms gives 2.
    const auto secs = now.millis_since(*last_reload_) / 1000;
    if (secs < 2) {
      action = Action::Ignore;
    } else if (secs < 60) {
      action = gave_up_ ? Action::Ignore : Action::GiveUp;
      gave_up_ = true;
    }
  }
  if (!action) {
    // Set before the attempt, so a reload that fails still starts the minute.
    last_reload_ = now;
    gave_up_ = false;
    action = Action::Reload;
    if (auto failed = reload()) {
      qor_applog::warn(kTarget, "the page could not be reloaded",
                       {qor_applog::display("error", *failed)});
    }
  }
  qor_applog::warn(kTarget, "the web content process stopped",
                   {qor_applog::display("action", action_name(*action))});
  return *action;
}

}  // namespace qor_desktop::shell
