#pragma once
// Turns the kernel's raw records into events, keeping the watch table in
// step with renames and removals. It does no I/O: what needs the kernel or
// the disk (watching a new folder, dropping watches, walking the trees
// again) is asked of `Actions`, in order, while the records are read, so
// that a folder made and renamed within one read is watched under its
// final name. Time comes in as an argument.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "qor/clock/mono_time.hpp"
#include "qor/file_events/error.hpp"
#include "qor/file_events/event.hpp"
#include "raw_event.hpp"
#include "watch_table.hpp"

namespace qor_file_events::detail {

class Actions {
 public:
  virtual ~Actions() = default;
  virtual void event(Event e) = 0;
  virtual void error(Error e) = 0;
  // A folder appeared inside a recursive watch: watch it and every folder
  // below, reporting each entry found inside as created.
  virtual void walk_new(const std::string& path) = 0;
  // A watched folder was renamed inside a recursive watch: watch any folder
  // below it that a walk still running at the rename could not reach under
  // the old name. Nothing is reported: the rename names the folder.
  virtual void rewalk(const std::string& path) = 0;
  // These descriptors left the table; the kernel should drop them too.
  virtual void unwatch(const std::vector<int>& wds) = 0;
  // Records were lost: walk the roots again, so that folders made meanwhile
  // are watched and paths of folders renamed meanwhile are right.
  virtual void resync() = 0;
};

class Translator {
 public:
  Translator(WatchTable& table, std::chrono::nanoseconds rename_wait);

  // Every record of one read, in order.
  void feed(std::span<const std::byte> buffer, qor_clock::MonoTime now, Actions& out);
  void feed(const RawEvent& raw, qor_clock::MonoTime now, Actions& out);
  // First halves of renames whose wait is over count as moves out.
  void expire(qor_clock::MonoTime now, Actions& out);
  // When `expire` next has work; none while no first half waits.
  std::optional<qor_clock::MonoTime> next_deadline() const;
  // First halves still waiting for their partner.
  std::size_t waiting() const { return moves_.size(); }

 private:
  struct Move {
    std::string path;
    std::optional<int> folder_wd;  // the moved folder's own watch, if it has one
    qor_clock::MonoTime deadline;
  };

  void moved_to(std::uint32_t cookie, std::string path, bool is_dir, bool recursive, Actions& out);
  void walk_new(const std::string& path, Actions& out);
  void move_self(int wd, Actions& out);
  void moved_out(const Move& m, Actions& out);
  void forget(std::uint32_t cookie);

  WatchTable& table_;
  std::chrono::nanoseconds wait_;
  std::unordered_map<std::uint32_t, Move> moves_;
  std::deque<std::uint32_t> order_;  // cookies by deadline (arrival order)
};

}  // namespace qor_file_events::detail
