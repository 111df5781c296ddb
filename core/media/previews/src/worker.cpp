/*
 * Runs the preview threads: each takes a job from the shared queue under one mutex, works without
 * the lock, then takes it again to update the counts. Photo threads run photo_loop, while a single
 * thread runs main_loop, which also takes videos and gathers their outcomes into a batch for the
 * log and the observer. Callbacks are called without the queue's mutex. Stopping sets a flag that
 * the loops read between jobs, and a gate per thread lets the destructor limit how long it waits.
 */
#include "qor/media/previews/worker.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "qor/applog/event.hpp"
#include "qor/async/thread.hpp"
#include "qor/clock/wait.hpp"
#include "qor/media/previews/make.hpp"

namespace qor_media::previews {
namespace {

constexpr std::string_view kTarget = "qor_index::previews";

// Background work yields to everything the person is doing: the lowest
// nice level but one and the lowest best-effort disk priority, for this
// thread only. Failures leave the thread at normal priority.
void lower_own_priority() {
  // On Linux both calls accept a thread id and then change that thread alone, so this has to run
  // on the thread itself.
  const auto tid = static_cast<id_t>(::gettid());
  (void)::setpriority(PRIO_PROCESS, tid, 10);
  constexpr int kWhoProcess = 1;  // IOPRIO_WHO_PROCESS: one thread by id
  constexpr int kClassBestEffort = 2;
  // The class sits above the level in one number: 2 << 13 | 7 is 16391.
  constexpr int kClassShift = 13;
  constexpr int kLowest = 7;
  (void)::syscall(SYS_ioprio_set, kWhoProcess, static_cast<int>(tid),
                  (kClassBestEffort << kClassShift) | kLowest);
}

// Calls a callback that is not the worker's business: whatever it throws
// stays with it.
template <class F>
void call_quietly(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

// Counts the processors in the affinity mask, not those installed, so a process restricted to a
// few of them starts fewer threads.
unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 2;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 2;
}

// 1 processor gives 1 thread (the half, 0, is raised), 6 give 3 and 16 give 4.
unsigned threads_for(unsigned processors) { return std::clamp(processors / 2, 1u, 4u); }

Result<void> run_job(const qor_files::SafeFs& fs, const std::filesystem::path& previews_folder,
                     const PhotoJob& job, const PreviewRecorder& recorder) {
  auto record = [&](const Hash32& hash, std::uint32_t size, std::uint64_t bytes) {
    // A recorder that throws does not fail the job, as the preview is already written by then.
    if (recorder && *recorder) call_quietly([&] { (*recorder)(hash, size, bytes); });
  };
  if (const auto* jpeg = std::get_if<JpegJob>(&job)) {
    auto previews = make_from_jpeg(jpeg->path, jpeg->orientation);
    if (!previews) return std::unexpected(previews.error());
    // Each size is recorded right after its own write. If the second write fails, the first file
    // stays in place and recorded although the job returns an error.
    for (const auto& p : *previews) {
      auto written = write_preview(fs, previews_folder, jpeg->hash, p.size, p.jpeg);
      if (!written) return std::unexpected(written.error());
      record(jpeg->hash, p.size, *written);
    }
    return {};
  }
  const auto& small = std::get<SmallFromLargeJob>(job);
  // Reads the large preview from the previews folder, so that file must exist already; otherwise
  // the job ends with the decoder's error.
  auto jpeg = make_small_from_large(preview_path(previews_folder, small.hash, kLargeSize));
  if (!jpeg) return std::unexpected(jpeg.error());
  auto written = write_preview(fs, previews_folder, small.hash, kSmallSize, *jpeg);
  if (!written) return std::unexpected(written.error());
  record(small.hash, kSmallSize, *written);
  return {};
}

// Everything the threads share; each thread holds it by reference count, so
// a thread left running at drop keeps it alive.
struct PreviewWorker::Shared {
  Shared(qor_files::SafeFs f, std::filesystem::path folder, PreviewRecorder r,
         qor_clock::SharedClock c, std::shared_ptr<VideoFrames> frames)
      : fs(std::move(f)),
        previews_folder(std::move(folder)),
        recorder(std::move(r)),
        clock(std::move(c)),
        frame_source(std::move(frames)) {}

  const qor_files::SafeFs fs;
  const std::filesystem::path previews_folder;
  const PreviewRecorder recorder;
  const qor_clock::SharedClock clock;

  // Guards the queue, the counts, the batch and the stop flag.
  mutable std::mutex mu;
  // Both idle threads and wait_idle_for sleep on this one variable, which is why it is notified
  // with notify_all: waking a single sleeper could pick the wrong kind.
  mutable std::condition_variable cv;
  JobQueue queue;
  // Jobs taken from the queue but not finished. An empty queue alone does not mean idle; this must
  // be 0 too.
  std::uint64_t running = 0;
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  VideoBatch batch;
  bool stop = false;

  // The slots: each behind its own lock, taken only to copy or replace.
  mutable std::mutex frames_mu;
  std::shared_ptr<VideoFrames> frame_source;
  mutable std::mutex observer_mu;
  VideoBatchObserver observer;
  mutable std::mutex idle_mu;
  IdleHook idle_hook;

  // The copied shared_ptr keeps the callback alive while it runs, even if a setter replaces it
  // meanwhile, and the lock is free again before the call.
  template <class T>
  static T copy_slot(std::mutex& m, const T& slot) {
    std::lock_guard lock(m);
    return slot;
  }

  void tick() const {
    auto hook = copy_slot(idle_mu, idle_hook);
    if (hook && *hook) call_quietly([&] { (*hook)(); });
  }

  // With `lock` held: sleeps up to the idle wait; when it ran out while
  // nothing runs, calls the idle hook without the lock.
  void idle_wait(std::unique_lock<std::mutex>& lock) const {
    // A notified thread returns straight to its loop to look at the queue. Only a full quiet wait
    // leads to the hook, so during a long idle spell it is called again and again, by each idle
    // thread. The caller must check stop and the queue afresh, as both may change while the lock
    // is released.
    if (cv.wait_for(lock, kIdleWait) == std::cv_status::timeout && running == 0) {
      lock.unlock();
      tick();
      lock.lock();
    }
  }

  // The caller still counts itself in running, so 1 means that no other thread has a job.
  bool last_job() const { return queue.empty() && running == 1; }
};

// A thread's end, shared between the thread and the worker that may stop
// waiting for it; measured on the worker's clock.
struct EndedGate {
  explicit EndedGate(qor_clock::SharedClock clock) : wait(std::move(clock)) {}
  qor_clock::ClockWait wait;
  bool ended = false;

  void set() {
    {
      // The flag changes under the waiter's mutex, so the change cannot slip in between its test
      // and its sleep.
      std::lock_guard lock(wait.mutex());
      ended = true;
    }
    wait.notify_all();
  }
  bool wait_for(std::chrono::nanoseconds limit) {
    std::unique_lock lock(wait.mutex());
    return wait.wait_for(lock, limit, [this] { return ended; });
  }
};

// Sets the gate when the thread's body ends, however it ends.
class EndedGuard {
 public:
  explicit EndedGuard(std::shared_ptr<EndedGate> gate) : gate_(std::move(gate)) {}
  EndedGuard(const EndedGuard&) = delete;
  EndedGuard& operator=(const EndedGuard&) = delete;
  ~EndedGuard() { gate_->set(); }

 private:
  std::shared_ptr<EndedGate> gate_;
};

// std::thread has no join with a time limit; the gate supplies the limit and the join follows.
struct PreviewWorker::Thread {
  std::thread thread;
  std::shared_ptr<EndedGate> gate;
};

namespace {

using Shared = PreviewWorker::Shared;

// Holds the lock at the top of every round and gives it up only while sleeping, running a job or
// calling the hook. Stop is read before a job is taken, so jobs still queued are left undone.
void photo_loop(const std::shared_ptr<Shared>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->stop) return;
    auto job = s->queue.pop_photo();
    if (!job) {
      s->idle_wait(lock);
      continue;
    }
    ++s->running;
    lock.unlock();
    // Stays false if the job throws, which then counts as a failure like a returned error.
    bool ok = false;
    call_quietly([&] { ok = run_job(s->fs, s->previews_folder, *job, s->recorder).has_value(); });
    lock.lock();
    // The hook runs while this job still counts as running, so wait_idle_for cannot report idle
    // before the hook has returned.
    if (s->last_job()) {
      lock.unlock();
      s->tick();
      lock.lock();
    }
    --s->running;
    ++s->done;
    if (!ok) ++s->failed;
    s->cv.notify_all();
  }
}

// ~a is the room left above a. With a at 5 below the maximum, adding 9 exceeds that room and gives
// the maximum instead of wrapping to 3.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > ~a ? ~std::uint64_t{0} : a + b;
}

// Like photo_loop, but takes its jobs from choose_mixed and keeps the video batch. As the only
// loop that handles videos, it never has two frame grabs running at once.
void main_loop(const std::shared_ptr<Shared>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->stop) return;
    auto job = s->queue.choose_mixed();
    if (!job) {
      s->idle_wait(lock);
      continue;
    }
    ++s->running;
    lock.unlock();
    const auto started = s->clock->monotonic();

    bool ok = false;
    std::optional<VideoOutcome> outcome;
    if (const auto* video = std::get_if<VideoJob>(&*job)) {
      auto source = Shared::copy_slot(s->frames_mu, s->frame_source);
      // Set beforehand so that a throw from the frame source or the recorder leaves a failed
      // outcome rather than none.
      outcome = VideoOutcome::failed;
      call_quietly([&] {
        outcome = make_video_previews(s->fs, s->previews_folder, video->hash, video->path, source,
                                      s->recorder);
      });
      // A skipped video already has a preview, so it is no failure.
      ok = *outcome == VideoOutcome::made || *outcome == VideoOutcome::skipped;
    } else {
      PhotoJob photo = std::holds_alternative<JpegJob>(*job)
                           ? PhotoJob(std::get<JpegJob>(*job))
                           : PhotoJob(std::get<SmallFromLargeJob>(*job));
      call_quietly(
          [&] { ok = run_job(s->fs, s->previews_folder, photo, s->recorder).has_value(); });
    }

    lock.lock();
    const bool last = s->last_job();
    // The last job stays counted until the hook has returned, as in photo_loop; one that is not
    // the last is taken off at once.
    if (!last) --s->running;
    lock.unlock();
    if (last) s->tick();
    const std::uint64_t elapsed_ms = s->clock->monotonic().millis_since(started);

    lock.lock();
    if (last) --s->running;
    ++s->done;
    if (!ok) ++s->failed;
    if (outcome) {
      VideoBatch& b = s->batch;
      switch (*outcome) {
        case VideoOutcome::made: ++b.made; break;
        case VideoOutcome::skipped: ++b.skipped; break;
        case VideoOutcome::no_decoder: ++b.no_decoder; break;
        case VideoOutcome::failed: ++b.failed; break;
      }
      b.ms = add_saturating(b.ms, elapsed_ms);
    }
    std::optional<VideoBatch> taken;
    const VideoBatch& b = s->batch;
    // The test asks whether the batch holds any video; ms is left out because a quick video may
    // add 0. The exchange empties the batch under the lock, so the next video starts from zero.
    if (s->queue.empty() && (b.made | b.no_decoder | b.failed | b.skipped) != 0) {
      taken = std::exchange(s->batch, VideoBatch{});
    }
    s->cv.notify_all();
    lock.unlock();

    if (taken) {
      qor_applog::info(
          kTarget, "video previews made",
          {qor_applog::num("videos_done", taken->made),
           qor_applog::num("videos_no_decoder", taken->no_decoder),
           qor_applog::num("videos_failed", taken->failed),
           qor_applog::num("videos_skipped", taken->skipped), qor_applog::num("ms", taken->ms)});
      // Called without the queue's mutex, so the observer may push new jobs.
      auto observer = Shared::copy_slot(s->observer_mu, s->observer);
      if (observer && *observer) call_quietly([&] { (*observer)(*taken); });
    }
    lock.lock();
  }
}

// Sets stop and wakes every thread.
void stop_all(Shared& s) {
  {
    // Changing stop under the mutex keeps a thread from missing it between reading the flag and
    // going to sleep.
    std::lock_guard lock(s.mu);
    s.stop = true;
  }
  s.cv.notify_all();
}

}  // namespace

Result<PreviewWorker> PreviewWorker::start(qor_files::SafeFs fs,
                                           std::filesystem::path previews_folder,
                                           PreviewRecorder recorder, qor_clock::SharedClock clock,
                                           std::shared_ptr<VideoFrames> frames) {
  return start_with_threads(std::move(fs), std::move(previews_folder), std::move(recorder),
                            std::move(clock), std::move(frames),
                            threads_for(available_processors()));
}

Result<PreviewWorker> PreviewWorker::start_with_threads(qor_files::SafeFs fs,
                                                        std::filesystem::path previews_folder,
                                                        PreviewRecorder recorder,
                                                        qor_clock::SharedClock clock,
                                                        std::shared_ptr<VideoFrames> frames,
                                                        unsigned threads, Seams seams) {
  if (!seams.start_thread) seams.start_thread = qor_async::start_thread;
  // The count includes the main thread, so even a request for 0 threads starts that one.
  threads = std::max(threads, 1u);
  auto shared = std::make_shared<Shared>(std::move(fs), std::move(previews_folder),
                                         std::move(recorder), clock, std::move(frames));

  // Starts one thread with its own gate, or returns nothing when the system refuses. The thread's
  // function holds shared and gate by value, so both outlive the worker if the thread is later
  // detached.
  auto launch = [&](std::string name,
                    void (*loop)(const std::shared_ptr<Shared>&)) -> std::optional<Thread> {
    auto gate = std::make_shared<EndedGate>(clock);
    try {
      std::thread t = seams.start_thread(std::move(name), [shared, gate, loop] {
        // Declared first, so that it sets the gate after the loop has ended, whether by return or
        // by exception.
        EndedGuard guard(gate);
        lower_own_priority();
        try {
          loop(shared);
        } catch (...) {
          // An unexpected failure ends the thread; the guard still tells.
        }
      });
      return Thread{std::move(t), std::move(gate)};
    } catch (const std::system_error&) {
      return std::nullopt;
    }
  };

  std::vector<Thread> photo_threads;
  std::vector<Thread> main;
  bool failed = false;
  // Counts from 1 because the main thread is one of the total: 4 threads are three photo threads
  // and the main one.
  for (unsigned i = 1; i < threads && !failed; ++i) {
    auto t = launch("qor-previews-" + std::to_string(i), photo_loop);
    if (t) {
      photo_threads.push_back(std::move(*t));
    } else {
      failed = true;
    }
  }
  if (!failed) {
    auto t = launch("qor-previews", main_loop);
    if (t) {
      main.push_back(std::move(*t));
    } else {
      failed = true;
    }
  }
  if (failed) {
    // The threads already running would otherwise wait on an empty queue
    // for the rest of the process; they hold no job, so they end at once.
    stop_all(*shared);
    for (auto& t : photo_threads) t.thread.join();
    return std::unexpected(
        IndexError::io("start thread", "qor-previews",
                       std::make_error_code(std::errc::resource_unavailable_try_again)));
  }
  return PreviewWorker(std::move(shared), std::move(photo_threads), std::move(main));
}

PreviewWorker::PreviewWorker(std::shared_ptr<Shared> shared, std::vector<Thread> photo_threads,
                             std::vector<Thread> main)
    : shared_(std::move(shared)),
      photo_threads_(std::move(photo_threads)),
      main_(std::move(main)) {}

// Moving empties shared_ and both vectors, so the destructor of the moved-from worker has nothing
// to stop.
PreviewWorker::PreviewWorker(PreviewWorker&& other) noexcept = default;

PreviewWorker::~PreviewWorker() {
  if (!shared_) return;
  // All threads are told before the first wait, so they finish their jobs side by side. The limit
  // applies to each in turn: four busy threads can hold the destructor for up to 20 seconds.
  stop_all(*shared_);
  auto finish = [](Thread& t) {
    if (t.gate->wait_for(kDropWait)) {
      // The gate opens just before the thread's function returns, so this join has little left to
      // wait for.
      t.thread.join();
      return true;
    }
    // Still in a job: it sees stop when the job ends, and holds only
    // shared state until then.
    t.thread.detach();
    return false;
  };
  for (auto& t : photo_threads_) finish(t);
  for (auto& t : main_) {
    if (!finish(t))
      qor_applog::info(kTarget, "the preview thread is still in a video read; not waiting for it");
  }
}

void PreviewWorker::wake_after_push() const { shared_->cv.notify_all(); }

void PreviewWorker::push_dated(PreviewJob job, std::int64_t date) {
  {
    std::lock_guard lock(shared_->mu);
    shared_->queue.push(std::move(job), date);
  }
  wake_after_push();
}

void PreviewWorker::push_many_dated(std::vector<std::pair<PreviewJob, std::int64_t>> jobs) {
  {
    // One lock for the whole list: no thread can take an older photo before a newer one from the
    // same call is ranked.
    std::lock_guard lock(shared_->mu);
    for (auto& [job, date] : jobs) shared_->queue.push(std::move(job), date);
  }
  wake_after_push();
}

void PreviewWorker::push_many_dated(const std::vector<MissingJpeg>& photos,
                                    const std::map<Hash32, std::int64_t>& dates) {
  std::vector<std::pair<PreviewJob, std::int64_t>> jobs;
  jobs.reserve(photos.size());
  for (const auto& p : photos) {
    const auto it = dates.find(p.hash);
    // A photo without a known date gets the highest rank, level with the newest.
    const std::int64_t date = it == dates.end() ? kDateCap : std::min(it->second, kDateCap);
    jobs.emplace_back(JpegJob{p.path, p.hash, p.orientation}, date);
  }
  push_many_dated(std::move(jobs));
}

void PreviewWorker::set_idle_hook(IdleHook hook) {
  IdleHook old;
  {
    std::lock_guard lock(shared_->idle_mu);
    old = std::exchange(shared_->idle_hook, std::move(hook));
  }
  // The old hook is released outside the slot's lock.
}

void PreviewWorker::set_video_batch_observer(VideoBatchObserver observer) {
  // Declared outside the block so that the old observer is released after the lock, and its
  // destructor cannot meet observer_mu still held.
  VideoBatchObserver old;
  {
    std::lock_guard lock(shared_->observer_mu);
    old = std::exchange(shared_->observer, std::move(observer));
  }
}

std::pair<bool, std::uint64_t> PreviewWorker::wait_idle_for(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(shared_->mu);
  // The condition is tested before any sleep, so a limit of 0 just asks for the present state. The
  // count returned includes failed jobs.
  const bool idle = shared_->cv.wait_for(
      lock, limit, [&] { return shared_->queue.empty() && shared_->running == 0; });
  return {idle, shared_->done};
}

}  // namespace qor_media::previews
