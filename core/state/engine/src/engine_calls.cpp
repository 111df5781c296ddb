// The engine's calls that have no part of their own yet: the builder
// steps, the relay settings and watchers that wait until the run loop
// cancels them.
#include "qor/applog/event.hpp"
#include "qor/async/notify.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state {
namespace {

// Suspends until the coroutine itself is cancelled: `never` lives in this frame and nothing else
// can reach it to signal it. The loop sends any other wake-up straight back to waiting.
boost::asio::awaitable<void> until_cancelled() {
  qor_async::Notify never;
  for (;;) co_await never.notified();
}

}  // namespace

void EngineState::set_build_number(std::optional<std::uint32_t> build) {
  std::lock_guard lock(small_mu_);
  // Zero counts as no number: after a call with 0, as with an empty optional, engine_info leaves
  // "build_number" out of its answer.
  build_number_ = build && *build != 0 ? build : std::nullopt;
}

void EngineState::set_packaging(std::uint8_t code) {
  std::lock_guard lock(small_mu_);
  packaging_ = code;
}

void EngineState::set_camera_prompt(std::function<void()> prompt) {
  std::lock_guard lock(camera_mu_);
  camera_hub_.set_prompt(std::move(prompt));
}

void EngineState::set_start_with_computer_apply(std::function<void(bool)> apply) {
  std::lock_guard lock(swc_apply_mu_);
  swc_apply_ = std::move(apply);
}

qor_async::watch::Receiver<bool> EngineState::library_opened_signal() {
  return library_opened_.subscribe();
}

std::shared_ptr<qor_engine::RelayNode> EngineState::node() {
  std::lock_guard lock(inner_mu_);
  return inner_.node;
}

void EngineState::set_usb_watch(std::function<boost::asio::awaitable<void>()> watch) {
  std::lock_guard lock(usb_watch_mu_);
  usb_watch_ = std::move(watch);
}

// Runs the watcher set at this moment. It is copied under the lock and awaited after the lock is
// released, since a mutex must not stay held across a suspension. The local copy also keeps the
// callable alive while its coroutine runs, even if set_usb_watch replaces the member meanwhile.
boost::asio::awaitable<void> EngineState::watch_usb_mirrors() {
  std::function<boost::asio::awaitable<void>()> watch;
  {
    std::lock_guard lock(usb_watch_mu_);
    watch = usb_watch_;
  }
  if (!watch) co_return co_await until_cancelled();
  co_await watch();
}

std::string EngineState::relay_url() {
  std::lock_guard lock(small_mu_);
  return relay_url_;
}

void EngineState::set_relay_block(std::optional<std::string_view> code) {
  bool changed = false;
  {
    std::lock_guard lock(small_mu_);
    // Compared before the old reason is overwritten. An empty optional differs from any code, so
    // the first closing logs; the same code again does not, while another code, or the same one
    // after a clearing call, logs anew.
    changed = code && relay_block_ != *code;
    relay_block_ = code ? std::optional<std::string>(*code) : std::nullopt;
  }
  // Once per closure, not at every sync that finds it closed still.
  if (changed) {
    qor_applog::info("qor_api::state", "the relay is closed: local-only",
                     {qor_applog::text("reason", *code)});
  }
}

std::uint64_t EngineState::relay_retry_ms() {
  std::lock_guard lock(small_mu_);
  return relay_retry_ms_;
}

void EngineState::set_relay_retry_ms(std::uint64_t wall_ms) {
  std::lock_guard lock(small_mu_);
  relay_retry_ms_ = wall_ms;
}

}  // namespace qor_state
