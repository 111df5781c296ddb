#include "translator.hpp"

#include <sys/inotify.h>

#include <fmt/format.h>

#include <algorithm>

namespace qor_file_events::detail {
namespace {

Event make(Kind kind, std::string path, Detail detail = Detail::none) {
  Event e;
  e.kind = kind;
  e.detail = detail;
  e.paths.push_back(std::move(path));
  return e;
}

}  // namespace

Translator::Translator(WatchTable& table, std::chrono::nanoseconds rename_wait)
    : table_(table), wait_(rename_wait) {}

void Translator::feed(std::span<const std::byte> buffer, qor_clock::MonoTime now, Actions& out) {
  Decoded d = decode(buffer);
  for (const RawEvent& raw : d.events) feed(raw, now, out);
  if (d.malformed) {
    // The kernel never splits a record; should it happen, the records lost
    // with it are made good by walking again.
    out.error(Error(ErrorKind::read_failed, {}, 0, "read folder events: a record was cut short"));
    out.event(Event{Kind::other, Detail::none, {}, true});
    out.resync();
  }
}

void Translator::feed(const RawEvent& raw, qor_clock::MonoTime now, Actions& out) {
  const std::uint32_t mask = raw.mask;
  if (mask & IN_Q_OVERFLOW) {
    out.event(Event{Kind::other, Detail::none, {}, true});
    out.resync();
    return;
  }
  const WatchTable::Entry* entry = table_.find(raw.wd);
  // A descriptor that left the table (its folder moved out, or was removed)
  // may still have records queued: they name a place the folder has left.
  if (entry == nullptr) return;
  if (mask & IN_IGNORED) {
    table_.erase(raw.wd);
    return;
  }
  const bool recursive = entry->recursive;
  const bool is_dir = (mask & IN_ISDIR) != 0;
  std::string path = raw.name.empty() ? entry->path : join(entry->path, raw.name);

  if (mask & IN_UNMOUNT) {
    out.error(Error(ErrorKind::unmounted, path, 0,
                    fmt::format("watch {}: the file system holding it was unmounted", path)));
  } else if (mask & IN_CLOSE_WRITE) {
    out.event(make(Kind::access, std::move(path), Detail::closed_after_writing));
  } else if (mask & IN_CREATE) {
    out.event(make(Kind::create, path));
    if (is_dir && recursive) walk_new(path, out);
  } else if (mask & (IN_MODIFY | IN_ATTRIB)) {
    // Both end up as "look at this file again"; the scan compares times.
    out.event(make(Kind::modify, std::move(path)));
  } else if (mask & IN_MOVED_FROM) {
    std::optional<int> folder = is_dir ? table_.wd_of(path) : std::nullopt;
    forget(raw.cookie);
    moves_[raw.cookie] = Move{std::move(path), folder, now.saturating_add(wait_)};
    order_.push_back(raw.cookie);
  } else if (mask & IN_MOVED_TO) {
    moved_to(raw.cookie, std::move(path), is_dir, recursive, out);
  } else if (mask & IN_DELETE) {
    out.event(make(Kind::remove, std::move(path)));
  } else if (mask & IN_DELETE_SELF) {
    // A watched parent has already told of it; only a watched folder whose
    // parent is not watched is news.
    if (!table_.watches(parent_of(path))) out.event(make(Kind::remove, std::move(path)));
  } else if (mask & IN_MOVE_SELF) {
    move_self(raw.wd, out);
  }
}

void Translator::moved_to(std::uint32_t cookie, std::string path, bool is_dir, bool recursive,
                          Actions& out) {
  auto it = moves_.find(cookie);
  if (it == moves_.end()) {
    // Moved in from a folder nobody here watches.
    out.event(make(Kind::create, path));
    if (is_dir && recursive) walk_new(path, out);
    return;
  }
  Move m = std::move(it->second);
  forget(cookie);
  Event e;
  e.kind = Kind::modify;
  e.detail = Detail::rename;
  e.paths = {m.path, path};
  out.event(std::move(e));
  if (!is_dir) return;
  const WatchTable::Entry* moved = m.folder_wd ? table_.find(*m.folder_wd) : nullptr;
  if (moved != nullptr) {
    table_.rename_subtree(std::string(moved->path), path);
    if (recursive) out.rewalk(path);
  } else if (recursive) {
    // It came from a folder watched without its sub-folders.
    walk_new(path, out);
  }
}

void Translator::walk_new(const std::string& path, Actions& out) {
  // A folder already watched under this path was met by the walk of a
  // folder above it, which reported what it held then; later changes
  // inside come from its own watch. Walking it again would make copying a
  // deep tree cost the square of its depth.
  if (!table_.watches(path)) out.walk_new(path);
}

void Translator::move_self(int wd, Actions& out) {
  // The kernel tells a folder's own watch of its move right after the
  // records of its parents: a first half still waiting now has no partner.
  for (auto& [cookie, m] : moves_) {
    if (m.folder_wd == wd) {
      Move gone = std::move(m);
      forget(cookie);
      moved_out(gone, out);
      return;
    }
  }
  const WatchTable::Entry* entry = table_.find(wd);
  if (entry == nullptr || table_.watches(parent_of(entry->path))) return;
  // A watched folder whose parent is not watched moved somewhere unknown:
  // its watches would only name the place it left.
  std::string path = entry->path;
  out.event(make(Kind::remove, path));
  out.unwatch(table_.erase_subtree(path));
}

void Translator::moved_out(const Move& m, Actions& out) {
  out.event(make(Kind::remove, m.path));
  if (!m.folder_wd) return;
  if (const WatchTable::Entry* moved = table_.find(*m.folder_wd)) {
    out.unwatch(table_.erase_subtree(std::string(moved->path)));
  }
}

void Translator::forget(std::uint32_t cookie) {
  moves_.erase(cookie);
  // `order_` keeps the cookie; `expire` skips cookies no longer waiting.
}

void Translator::expire(qor_clock::MonoTime now, Actions& out) {
  while (!order_.empty()) {
    auto it = moves_.find(order_.front());
    if (it == moves_.end()) {
      order_.pop_front();
      continue;
    }
    if (it->second.deadline > now) break;
    Move m = std::move(it->second);
    moves_.erase(it);
    order_.pop_front();
    moved_out(m, out);
  }
}

std::optional<qor_clock::MonoTime> Translator::next_deadline() const {
  for (std::uint32_t cookie : order_) {
    if (auto it = moves_.find(cookie); it != moves_.end()) return it->second.deadline;
  }
  return std::nullopt;
}

}  // namespace qor_file_events::detail
