// The node's restart after a role change: the old node saved, released and
// closed, then up to five starts one second apart on the same record.
#include <chrono>
#include <utility>

#include "qor/applog/event.hpp"
#include "qor/async/time.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/key_store.hpp"
#include "qor/state/engine/online.hpp"

namespace qor_state::online {

namespace {

constexpr std::string_view kRestartTarget = "qor_api::state";
constexpr std::chrono::seconds kCloseLimit{10};
constexpr std::chrono::seconds kAttemptPause{1};

boost::asio::awaitable<std::expected<qor_crypto::device::SharedDeviceKeys, std::string>>
chosen_keys(std::shared_ptr<EngineState> state) {
  auto loaded = co_await load_device(std::move(state));
  if (!loaded) co_return std::unexpected(loaded.error().message());
  co_return loaded->device.keys;
}

}  // namespace

boost::asio::awaitable<std::expected<void, qor_api::errors::ApiError>> restart_node(
    std::shared_ptr<EngineState> state, std::uint8_t role) {
  const auto parts = state->online().parts();
  std::expected<qor_crypto::device::SharedDeviceKeys, std::string> keys =
      std::unexpected(std::string());
  if (parts.load_keys) {
    keys = co_await parts.load_keys(state);
  } else {
    keys = co_await chosen_keys(state);
  }
  if (!keys) {
    co_return std::unexpected(
        qor_api::errors::ApiError::internal(std::string(kKeyNotLoaded) + keys.error()));
  }

  auto old = state->take_node();
  if (!old) co_return std::unexpected(qor_api::errors::ApiError::not_found(kNotInFamily));
  const SharedRecord record = old->node.ctx()->record;

  if (auto library = state->library()) {
    parts.files->save_addresses(*library, old->node);
    parts.files->save_path_ledger(*library, old->node);
  }

  // Whether it closed in time or not, the restart goes on.
  {
    auto closing = close_node(std::move(old), kCloseLimit);
    (void)co_await std::move(closing);
  }

  const auto& clock = state->config().clock;
  for (std::uint8_t attempt = 0; attempt < kRestartAttempts; ++attempt) {
    co_await start_node_and_mdns(state, *keys, record, role);
    if (state->installed_node()) co_return std::expected<void, qor_api::errors::ApiError>{};
    // The stop at quit closed what this started; no more attempts.
    if (state->quitting())
      co_return std::unexpected(qor_api::errors::ApiError::internal(kRestartFailed));
    qor_applog::warn(kRestartTarget, kRestartAttempt, {qor_applog::num("attempt", attempt)});
    co_await qor_async::sleep(clock, kAttemptPause);
  }
  co_return std::unexpected(qor_api::errors::ApiError::internal(kRestartFailed));
}

}  // namespace qor_state::online
