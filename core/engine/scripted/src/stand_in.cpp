/*
 * Plays the engine's state and node from scripted answers and notes calls as text that tests
 * compare word for word. Tests fill in the answers on one thread while the run loop's workers ask
 * for them, so each object guards its script and its call list with its own mutex. note() takes
 * the state's mutex itself and must be called with the lock free. The long calls do not hold the
 * lock across a co_await, and they keep the state alive through shared_from_this.
 */
#include "qor/engine/scripted/stand_in.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qor/async/notify.hpp"

namespace qor_engine {

// ---- StandInNode ----

std::optional<std::string> StandInNode::relay_address() const {
  std::lock_guard lock(mu_);
  return address_;
}

void StandInNode::set_relay_address(std::string address) {
  std::lock_guard lock(mu_);
  calls_.push_back("set_relay_address " + address);
  address_ = std::move(address);
}

// Only noted: the stored address stays, so relay_address() still gives it.
void StandInNode::relay_disable() {
  std::lock_guard lock(mu_);
  calls_.push_back("relay_disable");
}

bool StandInNode::insert_relay(const RelayAddress& relay) {
  std::lock_guard lock(mu_);
  // A closed endpoint returns before the call is noted, so the list shows only relays that were
  // taken.
  if (closed_) return false;
  calls_.push_back("insert_relay " + relay.text);
  return true;
}

RelayState StandInNode::relay_state() const {
  std::lock_guard lock(mu_);
  calls_.push_back("relay_state");
  // With connecting, connecting, refused scripted, the reads give those three in turn and then
  // refused again each time. The last entry is not removed, so front() has something to read.
  RelayState s = states_.front();
  if (states_.size() > 1) states_.pop_front();
  return s;
}

void StandInNode::script_relay_states(std::vector<RelayState> states) {
  std::lock_guard lock(mu_);
  states_.assign(states.begin(), states.end());
  // An empty script becomes one default state, because relay_state() needs at least one entry.
  if (states_.empty()) states_.push_back(RelayState{});
}

void StandInNode::set_endpoint_closed(bool closed) {
  std::lock_guard lock(mu_);
  closed_ = closed;
}

std::vector<std::string> StandInNode::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// ---- StandInState ----

StandInState::StandInState(EngineStateConfig config)
    : config_(std::move(config)),
      released_(qor_async::watch::channel<bool>(false).first),
      opened_(qor_async::watch::channel<bool>(false).first),
      installed_(qor_async::watch::channel<std::uint64_t>(0).first) {}

// Each call of the returned function builds a new state with make_shared, which shared_from_this
// in the long calls needs.
MakeEngineState StandInState::maker() {
  return [](EngineStateConfig config) -> std::shared_ptr<EngineCalls> {
    return std::make_shared<StandInState>(std::move(config));
  };
}

void StandInState::note(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> StandInState::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Matches the whole text, arguments included: "watch_globe" counts nothing when "watch_globe 2000"
// was noted.
std::size_t StandInState::count(std::string_view call) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
}

void StandInState::script_reopens(std::vector<ReopenOutcome> outcomes) {
  std::lock_guard lock(mu_);
  reopens_.assign(outcomes.begin(), outcomes.end());
}

// The flags are read when a reopen begins, so they must be set before the reopen they are meant to
// hold.
void StandInState::hold_reopen(bool open_first) {
  std::lock_guard lock(mu_);
  hold_ = true;
  open_first_ = open_first;
}

// Clearing the flag lets later reopens pass; the send wakes those already waiting.
void StandInState::release_reopen() {
  {
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  released_.send(true);
}

void StandInState::open_library() {
  std::lock_guard lock(mu_);
  if (opened_) opened_->send(true);
}

// Destroying the sender closes the signal for receivers already handed out; later callers of
// library_opened_signal() get one that is closed from the start.
void StandInState::drop_library_signal() {
  std::lock_guard lock(mu_);
  opened_.reset();
}

void StandInState::set_missing_folder(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mu_);
  missing_ = std::move(folder);
}

void StandInState::set_key_store_waiting(std::optional<std::string> reason) {
  std::lock_guard lock(mu_);
  key_waiting_ = std::move(reason);
}

void StandInState::set_relay_url(std::string url) {
  std::lock_guard lock(mu_);
  relay_url_ = std::move(url);
}

void StandInState::set_node(std::shared_ptr<RelayNode> node) {
  std::uint64_t installs = 0;
  {
    std::lock_guard lock(mu_);
    // Asked before the move, which leaves the parameter empty.
    const bool placed = node != nullptr;
    node_ = std::move(node);
    // Taking a node away is not announced. Only installs raise the count: 1 for the first node, 2
    // for the second.
    if (!placed) return;
    installs = ++installs_;
  }
  // Sent once node_ is stored and the lock is free, so a task woken by it finds the new node
  // through node().
  installed_.send(installs);
}

void StandInState::set_quit_stop(QuitStop how) {
  std::lock_guard lock(mu_);
  quit_stop_ = how;
}

std::size_t StandInState::watchers_running() const {
  std::lock_guard lock(mu_);
  return watchers_;
}

std::optional<std::string> StandInState::relay_block() const {
  std::lock_guard lock(mu_);
  return relay_block_;
}

std::optional<std::uint32_t> StandInState::build_number() const {
  std::lock_guard lock(mu_);
  return build_;
}

std::uint8_t StandInState::packaging() const {
  std::lock_guard lock(mu_);
  return packaging_;
}

bool StandInState::system_key_store() const {
  std::lock_guard lock(mu_);
  return system_store_;
}

void StandInState::camera_prompt() const {
  std::function<void()> f;
  {
    std::lock_guard lock(mu_);
    // The copy is called outside the lock, so the prompt may call back into this state without
    // locking the mutex twice.
    f = camera_prompt_;
  }
  if (f) f();
}

void StandInState::start_with_computer(bool on) const {
  std::function<void(bool)> f;
  {
    std::lock_guard lock(mu_);
    f = start_with_computer_;
  }
  if (f) f(on);
}

void StandInState::set_build_number(std::optional<std::uint32_t> build) {
  // Noted before the lock is taken: the mutex is not recursive, and note() locks it too.
  note("set_build_number");
  std::lock_guard lock(mu_);
  build_ = build;
}

void StandInState::set_packaging(std::uint8_t code) {
  note("set_packaging");
  std::lock_guard lock(mu_);
  packaging_ = code;
}

void StandInState::with_product_system_key_store() {
  note("with_product_system_key_store");
  std::lock_guard lock(mu_);
  system_store_ = true;
}

void StandInState::set_camera_prompt(std::function<void()> prompt) {
  std::lock_guard lock(mu_);
  camera_prompt_ = std::move(prompt);
}

void StandInState::set_start_with_computer_apply(std::function<void(bool)> apply) {
  std::lock_guard lock(mu_);
  start_with_computer_ = std::move(apply);
}

asio::awaitable<StandInState::ReopenOutcome> StandInState::reopen_if_configured() {
  const auto keep = shared_from_this();
  note("reopen");
  bool hold = false;
  ReopenOutcome outcome;
  // Subscribed before the flag is read, and the loop below looks at the value before it waits, so
  // a release in between is not missed.
  qor_async::watch::Receiver<bool> released = released_.subscribe();
  {
    std::lock_guard lock(mu_);
    hold = hold_;
    if (hold && open_first_ && opened_) opened_->send(true);
    // The outcome is taken before any wait, so reopens get theirs in the order they begin; with
    // none left, the default outcome is success.
    if (!reopens_.empty()) {
      outcome = std::move(reopens_.front());
      reopens_.pop_front();
    }
  }
  while (hold) {
    if (released.borrow_and_update()) break;
    const auto changed = co_await released.changed();
    if (!changed) break;
  }
  note("reopen ended");
  co_return outcome;
}

qor_async::watch::Receiver<bool> StandInState::library_opened_signal() {
  std::lock_guard lock(mu_);
  if (opened_) return opened_->subscribe();
  // A signal whose sender is already gone.
  return qor_async::watch::channel<bool>(false).second;
}

std::optional<std::filesystem::path> StandInState::missing_main_folder() {
  note("missing_main_folder");
  std::lock_guard lock(mu_);
  return missing_;
}

std::optional<std::string> StandInState::key_store_waiting() {
  note("key_store_waiting");
  std::lock_guard lock(mu_);
  return key_waiting_;
}

std::shared_ptr<RelayNode> StandInState::node() {
  std::lock_guard lock(mu_);
  return node_;
}

qor_async::watch::Receiver<std::uint64_t> StandInState::node_installs() {
  return installed_.subscribe();
}

void StandInState::start_camera_watch() { note("start_camera_watch"); }

// The shared body of the watch calls. It first runs when awaited or spawned, so watchers_running()
// counts watchers that have begun, not calls made, and the caller must own the state until then.
asio::awaitable<void> StandInState::watcher() {
  const auto keep = shared_from_this();
  {
    std::lock_guard lock(mu_);
    ++watchers_;
  }
  // The loop below has no end of its own, so the count goes down in a destructor, which also runs
  // on cancellation. `ended` is declared after `keep` and is destroyed first, while the state is
  // still alive.
  struct Ended {
    StandInState* self;
    ~Ended() {
      std::lock_guard lock(self->mu_);
      --self->watchers_;
    }
  } ended{this};
  // Runs until cancelled, as a watcher does.
  qor_async::Notify never;
  for (;;) co_await never.notified();
}

// Noted when called, so the order of the calls is the caller's order.
asio::awaitable<void> StandInState::watch_albums(Millis first, Millis second) {
  note(fmt::format("watch_albums {} {}", first.count(), second.count()));
  return watcher();
}
asio::awaitable<void> StandInState::watch_globe(Millis period) {
  note(fmt::format("watch_globe {}", period.count()));
  return watcher();
}
asio::awaitable<void> StandInState::watch_network_warmup() {
  note("watch_network_warmup");
  return watcher();
}
asio::awaitable<void> StandInState::watch_status(Millis first, Millis second) {
  note(fmt::format("watch_status {} {}", first.count(), second.count()));
  return watcher();
}
asio::awaitable<void> StandInState::watch_usb_mirrors() {
  note("watch_usb_mirrors");
  return watcher();
}
asio::awaitable<void> StandInState::watch_busy(std::shared_ptr<qor_api::jobs::JobStore> jobs) {
  // A missing job store changes the noted text, so a test that looks for "watch_busy" does not
  // find it.
  note(jobs ? "watch_busy" : "watch_busy without jobs");
  return watcher();
}

void StandInState::write_busy_idle() { note("write_busy_idle"); }

std::string StandInState::relay_url() {
  std::lock_guard lock(mu_);
  return relay_url_;
}

void StandInState::set_relay_block(std::optional<std::string_view> code) {
  note(code ? "set_relay_block " + std::string(*code) : "clear_relay_block");
  std::lock_guard lock(mu_);
  relay_block_ = code ? std::optional<std::string>(*code) : std::nullopt;
}

std::uint64_t StandInState::relay_retry_ms() {
  std::lock_guard lock(mu_);
  return relay_retry_ms_;
}

void StandInState::set_relay_retry_ms(std::uint64_t wall_ms) {
  std::lock_guard lock(mu_);
  relay_retry_ms_ = wall_ms;
}

asio::awaitable<bool> StandInState::stop_for_quit(Millis limit) {
  const auto keep = shared_from_this();
  // Unlike the watch calls this is itself a coroutine, so the note is made when it first runs. The
  // limit is noted but not waited for; giving up on a hung stop is left to the caller.
  note(fmt::format("stop_for_quit {}", limit.count()));
  QuitStop how;
  {
    std::lock_guard lock(mu_);
    how = quit_stop_;
  }
  if (how == QuitStop::hang) {
    qor_async::Notify never;
    for (;;) co_await never.notified();
  }
  // Only at_once gives true; late gives false, also without a wait.
  co_return how == QuitStop::at_once;
}

}  // namespace qor_engine
