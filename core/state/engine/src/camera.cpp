// The engine state's list of attached cameras and cards: each operation
// changes the list under the camera lock and tells the screens after
// releasing it, so that the page can read the list at once.
#include <algorithm>

#include "log_target.hpp"
#include "qor/api/events/bus.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/thread.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state {
namespace {

// The volume watch's view of the engine state, held weakly.
class WatchSink final : public qor_media::camera_mounts::Sink {
 public:
  // Weak, because the engine state keeps this sink in `camera_sink_`: a strong pointer back would
  // make a cycle, and neither would be freed.
  explicit WatchSink(std::weak_ptr<EngineState> state) : state_(std::move(state)) {}
  std::optional<std::filesystem::path> home_path() override {
    auto state = state_.lock();
    if (!state) return std::nullopt;
    auto library = state->library();
    if (!library) return std::nullopt;
    return library->folder();
  }
  void detach(std::string_view connection) override {
    if (auto state = state_.lock()) state->camera_detach(connection);
  }
  void attach(camera::SharedStorage storage) override {
    if (auto state = state_.lock()) state->camera_attach(std::move(storage));
  }

 private:
  std::weak_ptr<EngineState> state_;
};

}  // namespace

namespace camera {

// Each thread is kept with a flag that it sets once `fn` has returned. A thread the system refuses
// comes back as the error's text, and nothing is added to the list.
std::expected<void, std::string> Threads::start(std::string name, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Threads that have ended are joined here, so the list stays short.
  std::erase_if(threads_, [](One& one) {
    // Only a thread whose flag is set is joined, so the join under the lock waits for no running
    // work.
    if (!one.ended->load()) return false;
    one.thread.join();
    return true;
  });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t = qor_async::start_thread(std::move(name), [fn = std::move(fn), ended] {
      fn();
      ended->store(true);
    });
    threads_.push_back(One{std::move(t), std::move(ended)});
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

void Threads::join_all() {
  std::vector<One> all;
  {
    std::lock_guard lock(mu_);
    // The list is taken out under the lock and joined without it, so a thread still running can
    // call `start` meanwhile without a deadlock.
    all.swap(threads_);
  }
  for (auto& one : all) {
    // A camera thread that releases the last reference to the engine state runs the destructor
    // itself. Joining itself would throw, so it is detached.
    if (one.thread.get_id() == std::this_thread::get_id()) {
      one.thread.detach();
    } else if (one.thread.joinable()) {
      one.thread.join();
    }
  }
}

}  // namespace camera

// The order matters: the watch goes first, then the stop flags are set, then the waiters are woken
// to see them, and only then are the threads joined. Joining before the wake could wait on a
// thread that still sleeps.
EngineState::~EngineState() {
  camera_watch_.reset();
  {
    std::lock_guard lock(camera_mu_);
    camera_hub_.stop_all();
  }
  {
    // A waiter checks its flag holding this mutex, so none misses the wake.
    std::lock_guard barrier(camera_wake_.mutex());
  }
  camera_wake_.notify_all();
  if (camera_threads_) camera_threads_->join_all();
}

// Call it only once a shared_ptr owns the engine state: before that `weak_from_this` is empty and
// the sink would ignore each volume.
void EngineState::start_camera_watch() {
  if (!config_.camera_watch) return;
  auto sink = std::make_shared<WatchSink>(weak_from_this());
  auto env = seams_.camera_volumes ? *seams_.camera_volumes
                                   : qor_media::camera_mounts::Environment::system();
  // The watch holds the sink weakly; the sink lives with the watch.
  auto watch = qor_media::camera_mounts::Watch::start(sink, std::move(env), config_.clock);
  if (!watch) return;
  std::lock_guard lock(camera_mu_);
  camera_sink_ = std::move(sink);
  camera_watch_ = std::move(watch);
}

std::shared_ptr<qor_media::camera_mounts::Watch> EngineState::camera_watch() const {
  std::lock_guard lock(camera_mu_);
  return camera_watch_;
}

// Sets no stop flag, so it waits until the running threads end by themselves.
void EngineState::join_camera_threads() { camera_threads_->join_all(); }

void EngineState::camera_changed(std::string_view id) {
  if (!config_.events) return;
  config_.events->publish("camera.changed", now_ms(), {{"id", id}});
}

void EngineState::camera_attach(camera::SharedStorage storage) {
  if (!storage) return;
  const std::string connection = storage->connection();
  std::optional<camera::Attached> attached;
  {
    std::lock_guard lock(camera_mu_);
    attached = camera_hub_.attach(storage, connection);
  }
  {
    // A replaced record's import reads its stop flag in its waits.
    std::lock_guard barrier(camera_wake_.mutex());
  }
  camera_wake_.notify_all();
  // The hub took in no new record, so there is neither an event nor a look.
  if (!attached) return;
  camera_changed(attached->id);

  // The thread gets a weak reference, so a long look does not keep the engine state alive; the
  // storage it holds itself.
  auto started = camera_threads_->start(
      "camera-look", [weak = weak_from_this(), wake = camera_wake_, id = attached->id, storage,
                      stop = attached->stop]() mutable {
        run_camera_look(weak, wake, std::move(id), 1, std::move(storage), std::move(stop));
      });
  if (!started) {
    // Left `Reading`, the record would block this volume until unplugged.
    qor_applog::warn(kCameraTarget, "the look at a camera could not start",
                     {qor_applog::text("error", started.error())});
    camera_drop(attached->id);
  }
}

void EngineState::camera_detach(std::string_view connection) {
  std::optional<std::string> id;
  {
    std::lock_guard lock(camera_mu_);
    id = camera_hub_.detach(connection);
  }
  // A connection the list does not know wakes nobody and sends no event.
  if (!id) return;
  { std::lock_guard barrier(camera_wake_.mutex()); }
  camera_wake_.notify_all();
  camera_changed(*id);
}

void EngineState::camera_drop(std::string_view id) {
  {
    std::lock_guard lock(camera_mu_);
    camera_hub_.drop(id);
  }
  camera_changed(id);
}

void EngineState::camera_set(std::string_view id, std::uint64_t generation, camera::Change change) {
  bool changed = false;
  {
    std::lock_guard lock(camera_mu_);
    switch (change) {
      case camera::Change::Ignored: changed = camera_hub_.ignore(id, generation); break;
    }
  }
  // The hub is given the generation along with the id, and the screens hear of it only if it
  // reports a change.
  if (changed) camera_changed(id);
}

std::expected<void, ApiError> EngineState::camera_dismiss(std::string_view id) {
  std::expected<void, ApiError> answer;
  {
    std::lock_guard lock(camera_mu_);
    answer = camera_hub_.dismiss(id);
  }
  if (answer) camera_changed(id);
  return answer;
}

void EngineState::camera_prompt() {
  camera::Hub::Prompt prompt;
  {
    std::lock_guard lock(camera_mu_);
    prompt = camera_hub_.prompt();
  }
  // Called after the lock is released, so the callback may use the camera calls that take the same
  // lock.
  if (prompt && *prompt) (*prompt)();
}

std::optional<camera::NodeFamily> EngineState::node_family() const {
  std::lock_guard lock(inner_mu_);
  return inner_.node_family;
}

void EngineState::set_node_family(std::optional<camera::NodeFamily> family) {
  std::optional<camera::NodeFamily> old;
  {
    std::lock_guard lock(inner_mu_);
    // The old value is moved out and destroyed after the lock is released, so whatever its
    // destructor does cannot block on `inner_mu_` or hold up its readers.
    old = std::exchange(inner_.node_family, std::move(family));
  }
}

}  // namespace qor_state
