#pragma once
// The file system calls the record folder's storage makes, behind one
// interface so that tests can make any single step fail (a full disk, an
// I/O error) and check what the storage leaves behind. Failures are errno
// values; the storage turns them into its own texts. Whole files are
// written by the shared durable writer this interface hands out, so a test
// that fails its steps fails those of whole-file writes too.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qor/index/fsx/safe_fs.hpp"

namespace qor_log::store {

template <class T>
using SysResult = std::expected<T, int>;  // the errno of the failed call

enum class FileKind : std::uint8_t { regular, directory, other };

enum class OpenMode : std::uint8_t {
  create_truncate,  // write; create or empty the file (mode 0666 before the mask)
  append,           // write at the end of an existing file
  write_existing,   // write; the file must exist
  directory,        // read a folder, for syncing it
};

class FileOps {
 public:
  virtual ~FileOps() = default;

  // One folder level, mode 0777 before the mask. EEXIST when present.
  virtual SysResult<void> make_dir(const std::string& path) = 0;
  // The names in a folder, "." and ".." left out.
  virtual SysResult<std::vector<std::string>> list_dir(const std::string& folder) = 0;
  // What a path is, symbolic links followed.
  virtual SysResult<FileKind> kind(const std::string& path) = 0;
  virtual SysResult<std::vector<std::uint8_t>> read_file(const std::string& path) = 0;

  virtual SysResult<int> open(const std::string& path, OpenMode mode) = 0;
  virtual SysResult<std::uint64_t> size(int fd) = 0;
  // Every byte, or the failure (some bytes may have been written).
  virtual SysResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) = 0;
  // Data and metadata to stable storage.
  virtual SysResult<void> sync(int fd) = 0;
  // The data to stable storage.
  virtual SysResult<void> sync_data(int fd) = 0;
  virtual SysResult<void> truncate(int fd, std::uint64_t length) = 0;
  virtual SysResult<void> close(int fd) = 0;

  virtual SysResult<void> rename(const std::string& from, const std::string& to) = 0;
  virtual SysResult<void> remove(const std::string& path) = 0;

  // The writer of whole files; the system's own unless a test hooks its
  // steps.
  virtual const qor_index::fsx::SafeFs& safe_fs();
};

// The real calls of this system.
std::shared_ptr<FileOps> system_file_ops();

}  // namespace qor_log::store
