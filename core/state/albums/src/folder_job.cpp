// The album folder worker: requests stored, one thread woken through a
// channel of empty messages, one pass at a time over the newest request.

#include <pthread.h>

#include <condition_variable>
#include <system_error>
#include <thread>

#include "qor/album/folders/sync.hpp"
#include "qor/applog/event.hpp"
#include "qor/state/albums/folder_job.hpp"
#include "qor/text/utf8.hpp"

namespace qor_state {
namespace {

constexpr std::string_view kTarget = "qor_api::state::albums";

// Both must hold: the library reports "hardlink" for its album folders, and its setting is on.
bool makes_folders(const Library& library) {
  return library.album_folders() == "hardlink" && library.settings().album_folders;
}

}  // namespace

// An unbounded channel of empty messages: a count, closed when the job goes.
struct AlbumFolderJob::Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t messages = 0;
  bool closed = false;

  // False tells start() that no worker will take the message and a new channel is needed.
  bool send() {
    std::lock_guard lock(mu);
    if (closed) return false;
    ++messages;
    cv.notify_one();
    return true;
  }
  void close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  // False once closed.
  bool receive() {
    std::unique_lock lock(mu);
    // The count is tested under the lock, so a message sent before the worker waits is not lost.
    cv.wait(lock, [&] { return messages > 0 || closed; });
    // Closing wins over messages still counted; they are dropped.
    if (closed) return false;
    --messages;
    return true;
  }
};

// The job has to be owned by a shared_ptr, because start() hands the worker weak_from_this().
std::shared_ptr<AlbumFolderJob> AlbumFolderJob::make(Seams seams) {
  return std::shared_ptr<AlbumFolderJob>(new AlbumFolderJob(std::move(seams)));
}

// The detached worker shares ownership of the channel, so it can still wake on it, see it closed
// and end after the job is gone.
AlbumFolderJob::~AlbumFolderJob() {
  std::lock_guard lock(wake_mu_);
  if (wake_) wake_->close();
}

void AlbumFolderJob::start(const Library& library, SharedSet albums, std::uint64_t generation,
                           Done done) {
  // A request made for an earlier library is dropped here; sync_next() tests the generation again,
  // since it may rise while the request waits.
  if (!albums || !makes_folders(library) || generation != generation_.load()) return;
  {
    std::lock_guard lock(pending_mu_);
    // Replaces a request not yet taken. Three calls during one pass leave three messages but one
    // request: the first message takes it and the other two find nothing to do.
    pending_ = PendingPass{library, std::move(albums), generation, std::move(done)};
  }
  std::lock_guard lock(wake_mu_);
  if (wake_ && wake_->send()) return;
  auto channel = std::make_shared<Channel>();
  try {
    // The worker gets only a weak reference, so an idle thread does not keep the job alive.
    std::thread(worker, channel, weak_from_this()).detach();
  } catch (const std::system_error& e) {
    qor_applog::warn(kTarget, "the album folders' worker could not be started",
                     {qor_applog::text("error", e.what())});
    // With no thread to take it, the request is dropped. wake_ is left as it was, so the next
    // start() tries again.
    std::lock_guard p(pending_mu_);
    pending_.reset();
    return;
  }
  channel->send();
  if (wake_) wake_->close();
  wake_ = std::move(channel);
}

void AlbumFolderJob::worker(std::shared_ptr<Channel> channel, std::weak_ptr<AlbumFolderJob> weak) {
  pthread_setname_np(pthread_self(), "album-folders");
  while (channel->receive()) {
    // The strong reference lasts for one pass and is released before the next wait. If it was the
    // last one, the destructor runs on this thread and closes the channel, which ends the loop.
    auto job = weak.lock();
    if (!job) return;
    job->sync_next();
  }
}

void AlbumFolderJob::sync_next() {
  // Held to the end, the done callback included, so passes never overlap.
  std::lock_guard running(running_);
  if (seams_.taking) seams_.taking();
  std::optional<PendingPass> pass;
  {
    std::lock_guard lock(pending_mu_);
    pass = std::exchange(pending_, std::nullopt);
  }
  if (!pass) return;
  const std::uint64_t gen = pass->generation;
  if (gen != generation_.load()) return;
  // Read before the sync, so files that arrive during the pass are not counted in the signature it
  // may leave in waiting_.
  const auto signature = files_arrived(pass->library);
  // These pointers go into the set's rows, which pass keeps alive until the function returns.
  const auto order = albums::album_folder_order(pass->albums->rows);
  const auto folders = albums::album_folders_of(order);
  // Lets the sync give up part way once library_changes() has raised the generation.
  auto keep_going = [this, gen] {
    if (seams_.checking) seams_.checking();
    return generation_.load() == gen;
  };
  auto report = qor_album::folders::sync_album_folders_while(pass->library, folders, keep_going);
  // Counted once the pass's state and line are out, so whoever watches the
  // count sees them.
  struct CountPass {
    // Passes that failed or were stopped are counted as well; wake-ups that returned before the
    // sync are not.
    std::atomic<std::uint64_t>& passes;
    ~CountPass() { ++passes; }
  } count_pass{passes_};
  if (!report) {
    qor_applog::warn(kTarget, "album folders could not be synced",
                     {qor_applog::text("error", report.error().message())});
    return;
  }
  const bool current = generation_.load() == gen;
  if (!report->stopped && current) {
    std::lock_guard lock(waiting_mu_);
    // Kept only when the pass reported photos with no original and the signature could be read;
    // otherwise a full pass clears it.
    waiting_ = signature && report->no_original > 0 ? signature : std::nullopt;
  }
  qor_applog::info(
      kTarget, "album folders",
      {qor_applog::num("linked", report->linked), qor_applog::num("unlinked", report->unlinked),
       qor_applog::num("renamed", report->renamed), qor_applog::num("kept", report->kept),
       qor_applog::num("taken_back", report->taken_back),
       qor_applog::num("failed", report->errors.size()),
       qor_applog::flag("stopped", report->stopped)});
  // A stopped pass has seen only part of the folders, so its errors must not replace the last full
  // list.
  if (report->stopped) return;
  bool changed = false;
  std::uint64_t count = 0;
  {
    std::lock_guard lock(failed_mu_);
    // The generation is tested under failed_mu_ because library_changes() raises it before
    // clearing the list under the same lock. Either the new value is seen here, or the clearing
    // comes after this store and removes it.
    if (generation_.load() == gen && report->errors != failed_) {
      failed_ = std::move(report->errors);
      count = failed_.size();
      changed = true;
    }
  }
  // Called with failed_mu_ released, so the callback may call failed(). It runs only when the list
  // differs from the last one, including when it becomes empty and count is 0.
  if (changed && pass->done) pass->done(count);
}

void AlbumFolderJob::library_changes() {
  // Raised before anything is cleared, so a running pass can't put old errors back after the
  // clearing below.
  generation_.fetch_add(1);
  {
    std::lock_guard lock(pending_mu_);
    pending_.reset();
  }
  {
    std::lock_guard lock(failed_mu_);
    failed_.clear();
  }
  std::lock_guard lock(waiting_mu_);
  waiting_.reset();
}

std::optional<PersonFilesSignature> AlbumFolderJob::files_arrived(const Library& library) {
  auto read = library.read_stamped(
      [](qor_library::index::Index& ix) { return ix.person_files_signature(); });
  // A failed read counts as no signature, and the pass goes on without one.
  if (!read) return std::nullopt;
  return read->second;
}

std::vector<std::string> AlbumFolderJob::failed() const {
  std::lock_guard lock(failed_mu_);
  return failed_;
}

std::optional<PersonFilesSignature> AlbumFolderJob::waiting() const {
  std::lock_guard lock(waiting_mu_);
  return waiting_;
}

// Takes the same order and folder list as sync_next(), so the names are worked out from the same
// input as the pass uses. Without a library, or with album folders off, the map is empty.
std::map<std::string, std::string, std::less<>> albums::album_folder_paths(
    const std::optional<Library>& library, std::span<const AlbumRow> rows) {
  std::map<std::string, std::string, std::less<>> out;
  if (!library || !makes_folders(*library)) return out;
  const auto order = album_folder_order(rows);
  const auto folders = album_folders_of(order);
  const auto names = qor_album::folders::folder_names(folders);
  const auto base = library->folder() / qor_album::folders::kAlbumsFolder;
  // Names are matched to folders by position, and the loop stops at the shorter list.
  for (std::size_t i = 0; i < folders.size() && i < names.size(); ++i) {
    // Bytes that are not UTF-8 are replaced where the path is shown.
    out.emplace(folders[i].id, qor_text::to_valid_utf8((base / names[i]).string()));
  }
  return out;
}

}  // namespace qor_state
