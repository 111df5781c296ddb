#pragma once
// The pool of threads that makes previews in the background for one open
// library. Photos are done newest first by every thread; videos wait in a
// queue of their own and only the main thread ("qor-previews") takes them,
// one after every ten photos, so the pool waits for at most one frame grab
// at a time. Each preview written is reported through the recorder; the
// worker never touches the index.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qor/clock/clock.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/media/previews/jobs.hpp"
#include "qor/media/previews/rgb.hpp"
#include "qor/media/previews/video.hpp"

namespace qor_media::previews {

// The video previews of one batch, reported once both queues are empty.
struct VideoBatch {
  std::uint64_t made = 0;
  std::uint64_t no_decoder = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t ms = 0;
  bool operator==(const VideoBatch&) const = default;
};

using IdleHook = std::shared_ptr<const std::function<void()>>;
using VideoBatchObserver = std::shared_ptr<const std::function<void(const VideoBatch&)>>;

// A JPEG photo the index lists without one of its previews.
struct MissingJpeg {
  Hash32 hash;
  std::filesystem::path path;
  std::uint16_t orientation = 0;
};

// The logical processors this process may run on (2 when that cannot be
// read), and the threads a worker starts for them: half, 1 to 4.
unsigned available_processors();
unsigned threads_for(unsigned processors);

// Makes the previews of one photo job; the first error ends it.
Result<void> run_job(const qor_files::SafeFs& fs, const std::filesystem::path& previews_folder,
                     const PhotoJob& job, const PreviewRecorder& recorder);

class PreviewWorker {
 public:
  struct Seams {
    // Starts a named thread; may throw std::system_error like std::thread.
    std::function<std::thread(std::string, std::function<void()>)> start_thread;
  };
  // How long dropping the worker waits for each thread to end.
  static constexpr std::chrono::seconds kDropWait{5};
  // How long an idle thread sleeps before looking again (real time).
  static constexpr std::chrono::milliseconds kIdleWait{250};

  static Result<PreviewWorker> start(qor_files::SafeFs fs, std::filesystem::path previews_folder,
                                     PreviewRecorder recorder, qor_clock::SharedClock clock,
                                     std::shared_ptr<VideoFrames> frames);
  static Result<PreviewWorker> start_with_threads(qor_files::SafeFs fs,
                                                  std::filesystem::path previews_folder,
                                                  PreviewRecorder recorder,
                                                  qor_clock::SharedClock clock,
                                                  std::shared_ptr<VideoFrames> frames,
                                                  unsigned threads, Seams seams = {});

  PreviewWorker(PreviewWorker&&) noexcept;
  PreviewWorker& operator=(PreviewWorker&&) = delete;
  PreviewWorker(const PreviewWorker&) = delete;
  // Stops the threads: waits up to kDropWait (on the worker's clock) for
  // each and leaves one still busy to end on its own. Queued jobs are
  // dropped.
  ~PreviewWorker();

  // A video job goes to the back of the video queue (its date unused);
  // photo jobs rank by date, capped at kDateCap.
  void push_dated(PreviewJob job, std::int64_t date);
  void push_many_dated(std::vector<std::pair<PreviewJob, std::int64_t>> jobs);
  // Each as a JPEG job dated by `dates` (capped), kDateCap when missing.
  void push_many_dated(const std::vector<MissingJpeg>& photos,
                       const std::map<Hash32, std::int64_t>& dates);

  void set_idle_hook(IdleHook hook);
  void set_video_batch_observer(VideoBatchObserver observer);

  // Waits until both queues are empty and no job runs, or `limit` passed
  // (real time); whether idle, and the jobs done so far.
  std::pair<bool, std::uint64_t> wait_idle_for(std::chrono::nanoseconds limit) const;

  struct Shared;

 private:
  struct Thread;
  PreviewWorker(std::shared_ptr<Shared> shared, std::vector<Thread> photo_threads,
                std::vector<Thread> main);
  void wake_after_push() const;

  std::shared_ptr<Shared> shared_;
  std::vector<Thread> photo_threads_;
  std::vector<Thread> main_;  // one thread, or none once moved from
};

}  // namespace qor_media::previews
