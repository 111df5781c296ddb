#pragma once
// Which folder each watch descriptor stands for, and the watches callers
// asked for. Paths are kept exactly as they were built from the path a
// caller gave, and are rewritten when a watched folder is renamed, so that
// events never name a place a folder has left.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qor_file_events::detail {

// `base` and `name` joined by one slash ("/" + "a" is "/a").
std::string join(std::string_view base, std::string_view name);
// The folder holding `path`; empty for "/" and for a path without a slash.
std::string_view parent_of(std::string_view path);
// Whether `path` is `root` or lies below it, compared by whole components.
bool at_or_under(std::string_view path, std::string_view root);

class WatchTable {
 public:
  struct Entry {
    std::string path;
    bool recursive = false;  // folders appearing inside get watched too
  };
  struct Root {
    std::string path;
    bool recursive = false;
  };

  // Records that `wd` watches `path`. A descriptor met again (the kernel
  // hands out one per folder) moves to the new path and stays recursive
  // once it was.
  void put(int wd, std::string path, bool recursive);
  const Entry* find(int wd) const;
  std::optional<int> wd_of(std::string_view path) const;
  bool watches(std::string_view path) const { return wd_of(path).has_value(); }
  void erase(int wd);
  // Drops the watches of `path` and of every folder below it, and the roots
  // there; returns the dropped descriptors.
  std::vector<int> erase_subtree(std::string_view path);
  // `from` and everything below it now lie at `to`.
  void rename_subtree(std::string_view from, std::string_view to);

  void add_root(std::string path, bool recursive);
  const std::vector<Root>& roots() const { return roots_; }

  std::vector<int> descriptors() const;
  std::size_t size() const { return by_wd_.size(); }

 private:
  // The descriptors of `path` and every path below it.
  std::vector<int> subtree(std::string_view path) const;

  std::unordered_map<int, Entry> by_wd_;
  std::map<std::string, int, std::less<>> by_path_;
  std::vector<Root> roots_;
};

}  // namespace qor_file_events::detail
