/*
 * Builds the paths that stand beside an index file by extending its name, and measures the index
 * together with its -wal and -shm files.
 */
#include <sys/stat.h>

#include <string>

#include "qor/library/index/index.hpp"

namespace qor_library::index {

namespace {

std::uint64_t size_of(const std::filesystem::path& p) {
  struct stat st {};
  // A file that cannot be examined, such as an absent -wal, counts as 0 bytes, just like an empty
  // one.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// The path's bytes with `suffix` appended (not a new path component).
std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
  std::string s = p.native();
  s += suffix;
  return s;
}

}  // namespace

std::filesystem::path damage_marker(const std::filesystem::path& index_path) {
  return with_suffix(index_path, ".damaged");
}

IndexFileSizes index_file_sizes(const std::filesystem::path& index_path) {
  return IndexFileSizes{
      size_of(index_path),
      size_of(with_suffix(index_path, "-wal")),
      size_of(with_suffix(index_path, "-shm")),
  };
}

}  // namespace qor_library::index
