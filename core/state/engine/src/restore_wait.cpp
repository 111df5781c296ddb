// The wait of a restore for one of the family's phones, and the stop of
// such a wait before another setup goes on.
//
// The wait's deadline and the pauses between node starts run on the
// engine's clock; the looks of `end_restore_wait` follow another task's
// progress and run in real time.
#include <utility>

#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/select.hpp"
#include "qor/async/time.hpp"
#include "qor/clock/clock.hpp"
#include "qor/state/engine/family_setup.hpp"
#include "qor/state/engine/online.hpp"
#include "qor/state/engine/restore_wait.hpp"

namespace qor_state::online {

namespace {

using qor_net::codes::ErrorCode;
using qor_net::recover::RecordCopy;
using qor_net::recover::RecoveryListener;
using qor_record::ids::DeviceId;

constexpr std::string_view kWaitTarget = "qor_api::state";

// The optional is emptied before the await, so a second call finds nothing to close and returns at
// once.
boost::asio::awaitable<void> close_listener(std::optional<RecoveryListener>& listener) {
  if (!listener) co_return;
  RecoveryListener closing = std::move(*listener);
  listener.reset();
  co_await RecoveryListener::close(std::move(closing));
}

// Step 9: the listener closed before the final state is published.
boost::asio::awaitable<void> end_with(EngineState& state, std::optional<RecoveryListener>& listener,
                                      std::string reason) {
  co_await close_listener(listener);
  qor_applog::info(kWaitTarget, "continue this family: the wait for a phone ended",
                   {qor_applog::text("reason", reason)});
  state.restore_update(restore_change::Failed{std::move(reason)});
}

}  // namespace

// Makes up to `kRestoreNodeStarts` tries with a pause after each failed one but the last. Success
// is read from `installed_node()`, as the start itself hands back nothing that is checked here.
// When all tries fail it only warns and returns normally, so the caller goes on without a node.
boost::asio::awaitable<void> start_restored_node(const std::shared_ptr<EngineState>& state,
                                                 const qor_crypto::device::SharedDeviceKeys& keys,
                                                 const SharedRecord& record) {
  const auto clock = state->config().clock;
  for (int start = 1; start <= kRestoreNodeStarts; ++start) {
    auto starting = start_node_and_mdns(state, keys, record, kPhotoHome);
    co_await std::move(starting);
    if (state->installed_node()) co_return;
    if (start == kRestoreNodeStarts) break;
    auto pause = qor_async::sleep(clock, kRestoreNodePause);
    co_await std::move(pause);
  }
  qor_applog::warn(kWaitTarget, "continue this family: the network node did not start",
                   {qor_applog::num("starts", kRestoreNodeStarts)});
}

// Takes copies from the listener one at a time until one gives the family, the wait is cancelled,
// time runs out or this side fails. A refused copy or wrong words lead back to the top of the
// loop; each other path closes the listener first and then publishes one final state.
boost::asio::awaitable<void> restore_wait(std::shared_ptr<EngineState> state,
                                          RestoreWaitInputs in) {
  const auto clock = state->config().clock;
  const DeviceId me = in.keys->device_id();
  std::optional<RecoveryListener> listener(std::move(in.listener));
  const auto refusals = listener->refusals();
  // Root key and certificate are shared because the disk job of step 5 reads them on another
  // thread and may still run after this coroutine is gone.
  const auto root = std::make_shared<const qor_crypto::sign::SigningKey>(std::move(in.root));
  const auto cert = std::make_shared<const std::vector<std::uint8_t>>(std::move(in.cert));

  // 1.
  const auto deadline = clock->monotonic().saturating_add(kRestoreWaitLimit);
  // The deadline is set once, outside the loop, so refused copies and wrong words do not lengthen
  // the wait.
  for (;;) {
    // 2.
    auto next = listener->next_copy();
    auto refused = refusals->refused();
    auto cancelled = in.cancel.notified();
    auto late = qor_async::sleep_until(clock, deadline);
    // The index of the result follows the order of the arguments: 0 a copy, 1 refused words, 2
    // cancelled, 3 the deadline. A change of order here must be made in the checks below too.
    auto woke = co_await qor_async::select(std::move(next), std::move(refused),
                                           std::move(cancelled), std::move(late));
    if (woke.index() == 1) {
      state->restore_update(restore_change::WordsNotCurrent{});
      continue;
    }
    if (woke.index() == 2) {
      co_await end_with(*state, listener, "cancelled");
      co_return;
    }
    if (woke.index() == 3) {
      co_await end_with(*state, listener, "timeout");
      co_return;
    }
    std::optional<RecordCopy> arrived = std::move(std::get<0>(woke));
    // An empty result means the listener has no further copy to give, so waiting on would be
    // pointless and the restore ends as failed.
    if (!arrived) {
      co_await end_with(*state, listener, "internal");
      co_return;
    }
    // The name is taken now, because `arrived` is moved away below while the log lines still need
    // to name the phone.
    const std::string peer = arrived->sender().short_text();

    // 3, 4.
    if (!state->restore_setting_up(in.cancel)) {
      co_await RecordCopy::refuse(std::move(*arrived), ErrorCode::cancelled);
      co_await end_with(*state, listener, "cancelled");
      co_return;
    }

    // 5. Disk work: on the blocking pool, which holds what it reads: a
    // task stopped at the engine's quit does not wait for it.
    auto copy = std::make_shared<RecordCopy>(std::move(*arrived));
    // Everything is captured by value except `state`, `copy`, `root` and `cert`, which are shared
    // pointers copied into the job. No reference to this coroutine's frame may be added here,
    // since the job can outlive it.
    auto make = [state, copy, root, cert, keys = in.keys, folder = in.folder, reason = in.reason] {
      return family_from_copy(*state, *copy, *root, *cert, *keys, folder, reason);
    };
    auto made = co_await qor_async::run_blocking(std::move(make));
    // An error of the blocking run itself, with no outcome at all, is turned into `CopyFailed`, so
    // both kinds of failure take the one path below.
    CopyOutcome outcome = made ? std::move(*made) : CopyOutcome(CopyFailed{made.error().message()});
    // A copy that does not fit is the phone's matter, not the end of the restore: the phone is
    // told `not_member`, the state goes back to waiting, and another phone may still come before
    // the same deadline.
    if (std::holds_alternative<CopyRefused>(outcome)) {
      qor_applog::info(kWaitTarget, "a record copy that does not give the family: refused",
                       {qor_applog::text("peer", peer)});
      co_await RecordCopy::refuse(std::move(*copy), ErrorCode::not_member);
      state->restore_update(restore_change::BackToWaiting{in.cancel});
      continue;
    }
    // Here this computer failed, not the phone, so the code sent is `internal` and the wait ends
    // instead of trying the next copy.
    if (auto* failed = std::get_if<CopyFailed>(&outcome)) {
      qor_applog::warn(kWaitTarget, "continue this family: failed after the phone's copy",
                       {qor_applog::text("error", failed->error)});
      co_await RecordCopy::refuse(std::move(*copy), ErrorCode::internal);
      co_await end_with(*state, listener, "internal");
      co_return;
    }
    // A reference into `outcome`, which lives to the end of this turn. The steps below move its
    // members out one by one, so each must be read before the step that moves it.
    FromCopy& family = std::get<FromCopy>(outcome);

    // 6. The phone gets this computer's entries; the restore goes on
    // whatever the phone does.
    {
      auto finishing = RecordCopy::finish(std::move(*copy), family.record, clock, me);
      // Two layers of result: the outer one is empty when `kCopyFinishLimit` ran out, the inner
      // one holds an error of the exchange. Both are only logged, because the family is already
      // made on this computer.
      auto finished = co_await qor_async::timeout(clock, kCopyFinishLimit, std::move(finishing));
      if (!finished) {
        qor_applog::info(kWaitTarget, "the rest of the exchange with the phone took too long",
                         {qor_applog::text("peer", peer)});
      } else if (!*finished) {
        qor_applog::info(kWaitTarget, "the phone left before it had this computer's entries",
                         {qor_applog::text("peer", peer),
                          qor_applog::text("error", finished->error().message())});
      }
    }

    // 7.
    co_await close_listener(listener);

    // 8.1, 8.2. The library in service with its watcher, the words saved
    // (they were just typed).
    state->remember_folder(family.library);
    // The watcher needs the library before the next call moves it away. The record is passed on
    // without a move, as the node start of step 8.3 uses it again.
    auto watcher = start_watcher(state, family.library, in.folder);
    state->install_reopened(std::move(family.library), std::move(watcher), kWordsSaved,
                            family.record);
    state->library_in_service();

    // 8.3.
    auto starting = start_restored_node(state, in.keys, family.record);
    // Returns also when no node could be started, so `Done` is published in either case.
    co_await std::move(starting);

    // 8.4.
    qor_applog::info(kWaitTarget, "continued the family from a phone's copy",
                     {qor_applog::text("peer", peer),
                      qor_applog::num("removed", family.removed_devices.size())});
    // The final state comes last, after library and node. The log line above counts
    // `removed_devices` before this call moves the list out.
    state->restore_update(restore_change::Done{std::move(family.family_name),
                                               std::move(family.phone_name),
                                               std::move(family.removed_devices)});
    co_return;
  }
}

}  // namespace qor_state::online

namespace qor_state {

// Asks the wait to cancel, then looks until it has ended. An error of the ask is passed on, and
// `false` means there is nothing to wait for. With 100 looks and 50 ms after each, it gives up
// after about 5 seconds.
boost::asio::awaitable<std::expected<void, ApiError>> EngineState::end_restore_wait() {
  constexpr int kLooks = 100;
  constexpr std::chrono::milliseconds kBetweenLooks{50};
  auto asked = cancel_restore_wait();
  if (!asked) co_return std::unexpected(std::move(asked.error()));
  if (!*asked) co_return std::expected<void, ApiError>{};
  const auto real_time = qor_clock::SystemClock::shared();
  for (int look = 0; look < kLooks; ++look) {
    bool ended = false;
    {
      // The lock covers one look only and is released before the pause: a mutex held over a
      // `co_await` would block the very task whose progress is awaited.
      std::lock_guard lock(inner_mu_);
      // Ended means no restore at all, or one in a state other than waiting or setting up. It does
      // not tell how the restore ended.
      ended = !inner_.restore ||
              (inner_.restore->state != kWaitingForPhone && inner_.restore->state != kSettingUp);
    }
    if (ended) co_return std::expected<void, ApiError>{};
    auto pause = qor_async::sleep(real_time, kBetweenLooks);
    co_await std::move(pause);
  }
  // Reached for example when a long disk job is under way, since that job is not interrupted by
  // the cancel. The request to cancel has been made by then, and the caller may ask again.
  co_return std::unexpected(ApiError::conflict("this computer still waits for a family phone"));
}

}  // namespace qor_state
