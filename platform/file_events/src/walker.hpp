#pragma once
// Puts watches on a folder and, for a recursive watch, on every folder
// below it, without following symbolic links. The walk keeps its own stack,
// so a tree of any depth costs no call depth; folders that vanish while it
// runs are passed over in silence (their parents report them).

#include <expected>
#include <string>
#include <unordered_set>
#include <vector>

#include "kernel.hpp"
#include "qor/file_events/watcher.hpp"
#include "watch_table.hpp"

namespace qor_file_events::detail {

struct WalkOptions {
  bool recursive = true;
  // Report every entry found below the folder as created: it appeared
  // before its folder's watch could see it.
  bool announce = false;
  // Collects the descriptors met, for dropping the ones not met afterwards.
  std::unordered_set<int>* marks = nullptr;
};

// Watches `path` and records every watch in `table`. Fails only when `path`
// itself cannot be watched; failures below it go to `out`, one per kind.
std::expected<void, Error> walk(Kernel& kernel, int fd, WatchTable& table, const std::string& path,
                                const WalkOptions& options, std::vector<Result>& out);

// Whether a failure to watch only means the folder is gone or is no folder.
bool vanished(const Error& e);

}  // namespace qor_file_events::detail
