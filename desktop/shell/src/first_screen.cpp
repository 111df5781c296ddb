/*
 * Decides, at each look, what is done about a window whose page has not reported its first screen.
 * Only an unbroken visible wait counts towards the limit. The first full wait asks for a reload,
 * the next for a new window, and one at a later stage ends the watch.
 */
#include "qor/desktop/shell/first_screen.hpp"

#include "log_target.hpp"
#include "qor/applog/event.hpp"

namespace qor_desktop::shell {

FirstScreenWatch::Step FirstScreenWatch::look(qor_clock::MonoTime now, bool exists, bool visible,
                                              bool drawn) {
  if (!exists || drawn) return Step::end;
  if (!visible) {
    // A hidden look restarts the count, so visible time before it is lost.
    count_from_ = now;
    return Step::wait;
  }
  if (now.millis_since(count_from_) <
      static_cast<std::uint64_t>(std::chrono::milliseconds(kWatchLimit).count())) {
    return Step::wait;
  }
  switch (stage_) {
    case 0:
      qor_applog::warn(kTarget,
                       "the page has not reported a first screen after 15 s: it is reloaded");
      stage_ = 1;
      // The reloaded page gets a full limit of its own.
      count_from_ = now;
      return Step::reload;
    case 1:
      qor_applog::warn(
          kTarget, "the page has not reported a first screen after 30 s: the window is made again");
      return Step::remake;
    default:
      qor_applog::warn(
          kTarget,
          "the page has still not reported a first screen after 45 s; nothing more is done");
      return Step::end;
  }
}

}  // namespace qor_desktop::shell
