#pragma once
// The worker that keeps the library's "Albums" folders in step with the
// album list: one pass at a time on the thread "album-folders", the newest
// request winning over older ones not yet taken, and every result of an
// older library (counted by `generation`) thrown away.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qor/library/core/library.hpp"
#include "qor/library/index/file_rows.hpp"
#include "qor/state/albums/album_set.hpp"

namespace qor_state {

using qor_library::core::Library;
using PersonFilesSignature = qor_library::index::PersonFilesSignature;

class AlbumFolderJob : public std::enable_shared_from_this<AlbumFolderJob> {
 public:
  using Done = std::function<void(std::uint64_t failed)>;

  // What tests cannot cause otherwise.
  struct Seams {
    // Asked at every keep-going test of a pass, on the worker thread.
    std::function<void()> checking;
    // Before the worker takes the pending pass.
    std::function<void()> taking;
  };

  static std::shared_ptr<AlbumFolderJob> make(Seams seams = {});
  ~AlbumFolderJob();

  // Asks for a pass over `albums`; never waits. Dropped unless the library
  // makes hard-link album folders, its setting is on and `generation` is
  // still current.
  void start(const Library& library, SharedSet albums, std::uint64_t generation, Done done);
  // The pending pass, if any, on the calling thread (the worker's).
  void sync_next();
  // The open library changed: older passes and requests lose their worth.
  void library_changes();
  // Photo files present in the person folders; none when unreadable.
  static std::optional<PersonFilesSignature> files_arrived(const Library& library);

  std::uint64_t generation() const { return generation_.load(); }
  std::vector<std::string> failed() const;
  std::optional<PersonFilesSignature> waiting() const;
  // Passes run to their end or stop (not those dropped unrun).
  std::uint64_t passes() const { return passes_.load(); }

  struct Channel;

 private:
  struct PendingPass {
    Library library;
    SharedSet albums;
    std::uint64_t generation = 0;
    Done done;
  };
  explicit AlbumFolderJob(Seams seams) : seams_(std::move(seams)) {}
  static void worker(std::shared_ptr<Channel> channel, std::weak_ptr<AlbumFolderJob> job);

  Seams seams_;
  std::mutex wake_mu_;
  std::shared_ptr<Channel> wake_;
  std::mutex running_;
  std::mutex pending_mu_;
  std::optional<PendingPass> pending_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex failed_mu_;
  std::vector<std::string> failed_;
  mutable std::mutex waiting_mu_;
  std::optional<PersonFilesSignature> waiting_;
  std::atomic<std::uint64_t> passes_{0};
};

namespace albums {
// Where each album's folder is: the library root, "Albums" and the name
// the folder order gives it. Empty unless the library makes hard-link
// album folders and its setting is on.
std::map<std::string, std::string, std::less<>> album_folder_paths(
    const std::optional<Library>& library, std::span<const AlbumRow> rows);
}  // namespace albums

}  // namespace qor_state
