/*
 * Brings photos missing on a Photo home back from the family's other computers. A timed loop takes
 * a new `FetchReach` each round, reads the missing list and hands a capped part of it to
 * `ask_sources`. That walks the sources one after another and shrinks the shared list after a
 * fetch, so a later source is asked only for what is still missing. The outcome decides whether
 * the page is told, an error is logged, and how long the loop waits.
 */
#include "qor/roles/mirror/fetch_back.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <variant>

#include "inner.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/time.hpp"

namespace qor_roles::mirror {

namespace {

constexpr std::string_view kFetchTarget = "qor_api::computer_mirror";

// A device without a role code compares unequal to both and is no source; neither is a Viewer.
bool fetch_source_role(const std::optional<std::uint64_t>& code) {
  return code == static_cast<std::uint64_t>(Role::photo_home) ||
         code == static_cast<std::uint64_t>(Role::mirror);
}

// A pull that got every photo it was asked for and left nothing behind.
bool clean(const PullReport& r) {
  return r.complete && r.failed == 0 && !r.relayed && !r.mass_change && !r.disk_full;
}

// Tests against max - b because a + b itself would wrap before it could be compared.
std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

// Keeps the order of the device list, which is also the order in which `ask_sources` tries them.
std::vector<DeviceId> fetch_sources(const qor_record::state::State& state, const DeviceId& me) {
  std::vector<DeviceId> out;
  for (const auto& d : state.devices()) {
    if (d.member && d.id != me && fetch_source_role(d.role_code)) out.push_back(d.id);
  }
  return out;
}

std::vector<DeviceId> fetch_sources(const qor_net::node::Node& node) {
  const auto& ctx = node.ctx();
  return ctx->record.read([&](const auto& r) { return fetch_sources(r.state(), ctx->device); });
}

bool has_fetch_sources(const qor_net::node::Node& node) { return !fetch_sources(node).empty(); }

// `wanted` is changed in place: on return it holds what was still missing at the last readable
// check. Both references are used across suspensions, so the caller must keep the objects alive
// until this finishes.
asio::awaitable<AskOutcome> ask_sources(FetchReach& reach, std::vector<Hash32>& wanted) {
  AskOutcome out;
  for (const auto& source : reach.fetch_sources()) {
    if (wanted.empty()) {
      // With nothing left to ask for, the remaining sources count as done without being contacted.
      ++out.sources_done;
      continue;
    }
    const auto asked = std::min(wanted.size(), kFetchAskMost);
    auto fetching =
        reach.fetch(source, std::vector<Hash32>(wanted.begin(), wanted.begin() + asked));
    auto fetched = co_await std::move(fetching);
    if (!fetched) {
      ++out.sources_failed;
      // A source that refuses is not wrong: it may simply not serve this.
      if (!std::holds_alternative<PullError::Refused>(fetched.error().value)) {
        out.last_error = std::move(fetched.error());
      }
      continue;
    }
    // Counted before the pull is judged: a pull that broke off still brought these photos, even
    // though its source goes down as failed.
    out.fetched = add_capped(out.fetched, fetched->copied);
    if (clean(*fetched)) {
      ++out.sources_done;
    } else {
      ++out.sources_failed;
    }
    // What came back left the missing list; the next source is asked only
    // for the rest. Unread, the list stays as it was.
    auto reading = reach.missing();
    auto still = co_await std::move(reading);
    if (!still) continue;
    const std::unordered_set<Hash32> missing(still->begin(), still->end());
    // Only removes: a photo that went missing since the round began is left for a later round.
    std::erase_if(wanted, [&](const Hash32& h) { return !missing.contains(h); });
  }
  co_return out;
}

namespace {

asio::awaitable<void> fetch_rounds(FetchUpgrade upgrade, qor_clock::SharedClock clock,
                                   std::shared_ptr<qor_api::events::EventBus> bus,
                                   qor_clock::MonoTime first) {
  auto starting = qor_async::sleep_until(clock, first);
  co_await std::move(starting);
  for (;;) {
    bool did_not_run = false;
    {
      // Held only inside this block, so it is let go before the long wait; an empty result ends
      // the loop for good.
      auto reach = upgrade();
      if (!reach) co_return;
      // Read again each round, since the role can change while the loop sleeps. Any other role
      // ends the loop, not just the round.
      if (reach->role_of(reach->device()) != Role::photo_home) co_return;
      std::optional<PullError> error;
      // A folder out of reach or a guard waiting for the user: nothing is
      // asked, told or logged.
      if (reach->library_ready()) {
        auto reading = reach->missing();
        auto missing = co_await std::move(reading);
        if (!missing) {
          error = std::move(missing.error());
        } else if (!missing->empty()) {
          if (missing->size() > kFetchAskMost) missing->resize(kFetchAskMost);
          auto asking = ask_sources(*reach, *missing);
          const AskOutcome outcome = co_await std::move(asking);
          // One fetched photo is enough to tell the page, and an error from another source is then
          // dropped. If nothing came and every source refused, there is neither event nor log
          // line, and the idle wait follows.
          if (outcome.fetched > 0) {
            bus->publish("missing.changed", capped(clock->wall_ms()),
                         {{"fetched_back", outcome.fetched}});
          } else if (outcome.last_error) {
            error = outcome.last_error;
          }
        }
      }
      if (error) {
        did_not_run = true;
        qor_applog::info(kFetchTarget, kFetchNotRun, {qor_applog::text("error", error->message())});
      }
    }
    auto waiting = qor_async::sleep(clock, did_not_run ? kFetchNotRunWait : kFetchIdleWait);
    co_await std::move(waiting);
  }
}

}  // namespace

// Not a coroutine itself, so its body runs at the call; a coroutine's body would read the clock
// only once awaited. `first` is worked out before `clock` is moved away.
asio::awaitable<void> run_fetch_back_with(FetchUpgrade upgrade, qor_clock::SharedClock clock,
                                          std::shared_ptr<qor_api::events::EventBus> bus) {
  // The first wait counts from this call, not from when the task first runs.
  const auto first = clock->monotonic().saturating_add(kFetchFirstWait);
  return fetch_rounds(std::move(upgrade), std::move(clock), std::move(bus), first);
}

}  // namespace qor_roles::mirror
