/*
 * Keeps two indexes in step: descriptor to entry, for naming what a record refers to, and path to
 * descriptor in sorted order, so that a folder and all below it can be found as a range. `put` and
 * `erase` are the only places that change them, and the subtree operations are built on both. The
 * roots are a separate list, which removals and renames of a subtree adjust as well.
 */
#include "watch_table.hpp"

#include <algorithm>

namespace qor_file_events::detail {

std::string join(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string_view parent_of(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return {};
  // The slash is kept here, so the parent of "/a" is "/" and not empty.
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

bool at_or_under(std::string_view path, std::string_view root) {
  if (!path.starts_with(root)) return false;
  if (path.size() == root.size()) return true;
  // The slash check keeps "/a/bc" from counting as below "/a/b".
  return root.ends_with('/') || path[root.size()] == '/';
}

void WatchTable::put(int wd, std::string path, bool recursive) {
  auto [it, fresh] = by_wd_.try_emplace(wd);
  Entry& e = it->second;
  if (!fresh) {
    recursive = recursive || e.recursive;
    auto old = by_path_.find(e.path);
    // The old path may by now belong to another descriptor, whose mapping must stay.
    if (old != by_path_.end() && old->second == wd) by_path_.erase(old);
  }
  by_path_[path] = wd;
  e.path = std::move(path);
  e.recursive = recursive;
}

const WatchTable::Entry* WatchTable::find(int wd) const {
  auto it = by_wd_.find(wd);
  return it == by_wd_.end() ? nullptr : &it->second;
}

std::optional<int> WatchTable::wd_of(std::string_view path) const {
  auto it = by_path_.find(path);
  if (it == by_path_.end()) return std::nullopt;
  return it->second;
}

void WatchTable::erase(int wd) {
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end()) return;
  auto p = by_path_.find(it->second.path);
  // Another folder may have taken the path since (a rename over it).
  if (p != by_path_.end() && p->second == wd) by_path_.erase(p);
  by_wd_.erase(it);
}

std::vector<int> WatchTable::subtree(std::string_view path) const {
  std::vector<int> out;
  if (auto exact = by_path_.find(path); exact != by_path_.end()) out.push_back(exact->second);
  // Entries below `path` all start with `path` and a slash, so they are
  // contiguous from there; names like "a-b" or "a.b" sort between "a" and
  // "a/" and are not part of it.
  std::string prefix = path.ends_with('/') ? std::string(path) : std::string(path) + '/';
  for (auto it = by_path_.lower_bound(prefix);
       it != by_path_.end() && it->first.starts_with(prefix); ++it) {
    // Only for "/" does the prefix equal the path itself, which was already added above.
    if (it->first != path) out.push_back(it->second);
  }
  return out;
}

std::vector<int> WatchTable::erase_subtree(std::string_view path) {
  std::string root(path);  // `path` may point into an entry about to go
  std::vector<int> wds = subtree(root);
  for (int wd : wds) erase(wd);
  std::erase_if(roots_, [&](const Root& r) { return at_or_under(r.path, root); });
  return wds;
}

void WatchTable::rename_subtree(std::string_view from_view, std::string_view to_view) {
  std::string from(from_view), to(to_view);
  if (from == to) return;
  // `subtree` returns a copy, so `put` may reorder the path index during the loop.
  for (int wd : subtree(from)) {
    Entry& e = by_wd_.at(wd);
    // Renaming "/a/x" to "/b" turns "/a/x/c" into "/b" plus "/c".
    put(wd, to + e.path.substr(from.size()), e.recursive);
  }
  for (Root& r : roots_) {
    if (at_or_under(r.path, from)) r.path = to + r.path.substr(from.size());
  }
}

void WatchTable::add_root(std::string path, bool recursive) {
  for (Root& r : roots_) {
    if (r.path == path) {
      r.recursive = r.recursive || recursive;
      return;
    }
  }
  roots_.push_back(Root{std::move(path), recursive});
}

std::vector<int> WatchTable::descriptors() const {
  // A copy, so that a caller can erase entries while going through it.
  std::vector<int> out;
  out.reserve(by_wd_.size());
  for (const auto& [wd, e] : by_wd_) out.push_back(wd);
  return out;
}

}  // namespace qor_file_events::detail
