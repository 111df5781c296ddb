#pragma once
// The folder lock: one running app at a time opens a photo folder, whether
// the other one runs on this computer, under another account or on another
// computer over the network. The lock is the system's advisory lock of one
// open file of ".qor/lock" and lives exactly as long as that open file; the
// file itself stays, telling a person who held it last.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "qor/files/safe_fs.hpp"
#include "qor/library/qordir/json_file.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::qordir {

class FolderLock {
 public:
  // Takes the lock without waiting and writes the holder's facts into the
  // file. `Locked` when any other open file holds it, in this process too.
  static Result<FolderLock> acquire(const QorPaths& paths, const qor_files::SafeFs& sfs,
                                    const qor_record::ids::DeviceId& me, std::string_view host,
                                    std::uint64_t started_ms);

  ~FolderLock();
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Hands the open file, and with it the lock, to the caller, who closes
  // it to release the lock.
  int into_fd() &&;

 private:
  FolderLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace qor_library::qordir
