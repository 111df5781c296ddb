#pragma once
// What to do when the page's web process stops: the first stop reloads;
// another within 2 s is the same failure and is ignored; one from 2 s up to
// a minute after that reload means the page keeps failing, and the person
// is told once; a minute after the reload, a stop reloads again.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qor/clock/clock.hpp"

namespace qor_desktop::shell {

enum class Action : std::uint8_t { Ignore, Reload, GiveUp };
std::string_view action_name(Action a);

inline constexpr std::string_view kGiveUpText =
    "The Quorrel window stopped working again.\n\nPlease close Quorrel with its icon near the "
    "clock "
    "(right-click, Quit) and open it again. Your photos and your phones are not affected.";

class Recovery {
 public:
  explicit Recovery(qor_clock::SharedClock clock) : clock_(std::move(clock)) {}

  // Decides for one stop; on Reload calls `reload`, which answers the
  // failure's text when the reload could not be asked for. Logs both.
  Action stopped(const std::function<std::optional<std::string>()>& reload);

 private:
  qor_clock::SharedClock clock_;
  std::mutex mu_;
  std::optional<qor_clock::MonoTime> last_reload_;
  bool gave_up_ = false;
};

}  // namespace qor_desktop::shell
