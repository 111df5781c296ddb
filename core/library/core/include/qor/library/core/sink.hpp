#pragma once
// The library's side of the folder watcher: each action the watcher decides
// on becomes a scan or a retry of the waiting folder renames, and the
// watcher reads back which files the scan found gone or left for later.

#include "qor/library/core/library.hpp"
#include "qor/library/watch/action.hpp"

namespace qor_library::core {

class Sink final : public qor_library::watch::ActionSink {
 public:
  // Keeps the library open while the watcher holds the sink.
  explicit Sink(Library library) : library_(std::move(library)) {}

  // Blocks for as long as a scan takes. A failed or incomplete scan gives
  // the empty outcome: the watcher only learns that no scan ran.
  qor_library::watch::RunOutcome run(const qor_library::watch::Action& action) override;
  bool rename_waiting() override;

 private:
  Library library_;
};

}  // namespace qor_library::core
