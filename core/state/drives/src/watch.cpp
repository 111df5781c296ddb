/*
 * Keeps USB drives up to date in the background. A loop wakes at a fixed pause and calls
 * usb_check, which finds the plugged drives, picks those that are due or asked for and copies to
 * them one after another. It shares the run registry with copies started by hand, so the two do
 * not write to one drive at once.
 */
#include "qor/state/drives/watch.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/time.hpp"
#include "qor/state/drives/drives.hpp"
#include "qor/state/drives/fetch_back.hpp"
#include "qor/state/drives/guard.hpp"
#include "qor/state/drives/runs.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state::drives {

namespace {

constexpr std::string_view kWatchLog = "qor_api::state::mirrors";

// A drive is due when it was just plugged in, has no known last run, was interrupted, or finished
// at least kCopyAgainMs ago.
bool due(const qor_roles::usb_runs::UsbMirrors& usb, const std::string& drive, bool just_plugged,
         std::uint64_t now_ms) {
  if (just_plugged) return true;
  const auto last = usb.last(drive);
  if (!last || last->outcome == "interrupted") return true;
  // A clock that went back counts as no time passed.
  const std::uint64_t since = now_ms > last->finished_ms ? now_ms - last->finished_ms : 0;
  return since >= kCopyAgainMs;
}

}  // namespace

// now_ids names drives to copy to without waiting until they are due. Being asked for does not get
// past a tripped guard or a running copy.
void usb_check(const EngineState& state, const std::vector<std::string>& now_ids) {
  auto home = usb_home(state);
  if (!home) return;
  const auto recorded = usb_recorded(home->record);
  if (recorded.empty()) return;
  usb_fetch_back_for(state, std::nullopt);

  const std::uint64_t now = state.config().clock->wall_ms();
  auto plugged = usb_plugged(state, home->library, recorded);
  std::vector<std::string> ids;
  for (const auto& p : plugged) ids.push_back(p.mirror.mirror().drive);
  const auto& usb = state.usb_mirrors();
  // Told the full list of plugged drives, not just those to be copied, so that it can tell which
  // ones are new since the last look.
  const auto fresh = usb.note_plugged(ids);

  for (auto& p : plugged) {
    const std::string id = p.mirror.mirror().drive;
    if (usb.is_running(id) || p.mirror.guard().triggered()) continue;
    const bool asked = std::ranges::find(now_ids, id) != now_ids.end();
    if (!asked && !due(usb, id, std::ranges::find(fresh, id) != fresh.end(), now)) continue;
    auto pending = usb_pending(state, std::move(p.mirror), *home);
    // Another caller may have registered a run since the is_running test; that drive is left to
    // it.
    if (!pending) continue;
    // Runs to its end before the next drive is looked at. A failure is logged and the remaining
    // drives still get their turn.
    auto ran = run_usb(state, std::move(*pending), std::nullopt);
    if (!ran) {
      qor_applog::info(kWatchLog, "usb mirror: a copy did not run",
                       {qor_applog::text("code", std::string(ran.error().code()))});
    }
  }
}

std::vector<std::string> usb_held_by_guard(const EngineState& state) {
  std::vector<std::string> out;
  auto home = usb_home(state);
  if (!home) return out;
  for (auto& [id, trip] : usb_trips(*home)) out.push_back(std::move(id));
  return out;
}

// Holds the state weakly and ends by itself once the engine is gone.
boost::asio::awaitable<void> watch_usb_mirrors(std::weak_ptr<const EngineState> state,
                                               qor_clock::SharedClock clock,
                                               std::chrono::milliseconds look_every) {
  co_await qor_async::sleep(clock, kFirstLook);
  for (;;) {
    auto held = state.lock();
    if (!held) co_return;
    auto look = [held] { usb_check(*held); };
    // Waits for the look to finish, copies included, so looks of this loop never overlap and
    // look_every is the pause between them.
    [[maybe_unused]] const auto looked = co_await qor_async::run_blocking(std::move(look));
    // Let go before sleeping; otherwise the loop would keep the engine alive through the whole
    // pause.
    held.reset();
    co_await qor_async::sleep(clock, look_every);
  }
}

}  // namespace qor_state::drives
