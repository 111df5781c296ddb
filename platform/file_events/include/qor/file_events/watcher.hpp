#pragma once
// Events for changes inside folders, from the kernel's inotify facility.
//
// A watch covers one folder (non-recursive: changes to its own entries) or
// a whole tree (recursive: every folder below is watched too, including
// folders that appear later; for a folder that appears already filled, as
// a copy of a tree does, every entry found inside is reported as created).
// Symbolic links are never followed. Renames are reported as one event with
// both paths when both ends lie in watched folders; a move out of the
// watched folders is a removal and a move in a creation.
//
// Events arrive on a reader thread of the watcher's own, through the
// handler given at creation; the handler should only hand them on. Errors
// that stop part of the watching (the kernel's limit on watched folders, an
// unmounted drive, a failed read) arrive through the same handler; folders
// already watched go on reporting, and callers fall back on rescanning.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "qor/clock/clock.hpp"
#include "qor/file_events/error.hpp"
#include "qor/file_events/event.hpp"

namespace qor_file_events {

enum class Mode : std::uint8_t { non_recursive, recursive };

using Result = std::expected<Event, Error>;
// Called on the reader thread, and for errors met while `watch` walks a
// tree, on the thread calling `watch`; never two calls at once. It should
// only hand the result on, and must not call the watcher (`watch`, `stop`)
// or destroy it.
using Handler = std::function<void(Result)>;

struct Options {
  // Times the wait for the second half of a rename; the system clock when null.
  qor_clock::SharedClock clock;
  // How long the first half of a rename waits for its second half before it
  // counts as a move out of the watched folders.
  std::chrono::milliseconds rename_wait{100};
};

class Watcher {
 public:
  struct Impl;

  // One inotify instance and its reader thread ("qor-inotify").
  static std::expected<Watcher, Error> create(Handler handler, Options options = {});

  Watcher(Watcher&&) noexcept;
  Watcher& operator=(Watcher&&) noexcept;
  ~Watcher();

  // Watches `path`, an absolute path to a folder. Fails when that folder
  // cannot be watched; folders below it that cannot be watched are
  // reported through the handler. Watching a folder again is harmless, and
  // a recursive watch is never narrowed by a later non-recursive one.
  std::expected<void, Error> watch(std::string_view path, Mode mode);

  // Ends the reader thread and closes the watcher's descriptors; no event
  // arrives after it returns. Also done on destruction; a second call does
  // nothing.
  void stop();

  explicit Watcher(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor_file_events
