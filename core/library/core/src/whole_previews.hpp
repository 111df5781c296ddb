#pragma once
// Which recorded preview files of a page of photos are whole JPEGs, and the
// open library's memory of the files found whole, which the pages and the
// upkeep's forgetting pass share.
//
// A file is remembered by its stamp, the inode and a mix of the device,
// size, write and change times, and only when its change time is before
// the check began by the coarse clock the kernel dates changes with: any
// later write, cut or replacement then gives a later change time, even one
// within the same tick, and so another stamp. A page stats each preview
// file against the previews folder and opens only those whose stamp it
// does not know.

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "qor/record/formats/ids.hpp"

namespace qor_library::core {

using FileStamp = std::pair<std::uint64_t, std::uint64_t>;

FileStamp stamp_of(const struct stat& st);
// Whether `st` was last changed before `start` (CLOCK_REALTIME_COARSE).
bool changed_before(const struct stat& st, const timespec& start);

class WholeFileMemory {
 public:
  // What one pass reads while it checks every file: the stamps of the last
  // pass and those the pages added since.
  struct Known {
    std::shared_ptr<const std::vector<FileStamp>> settled;
    std::vector<FileStamp> recent;
    bool contains(const FileStamp& stamp) const;
  };

  Known known() const;
  bool knows(const FileStamp& stamp) const;
  // Files a page found whole; sorted or not.
  void add(std::vector<FileStamp> found);
  // The files a pass found whole, sorted: they replace all that was known.
  void replace(std::vector<FileStamp> sorted);

 private:
  // Pages add few at a time into `recent_`, which is folded into a new
  // `settled_` past this many.
  static constexpr std::size_t kRecentMost = 4096;
  // Stamps of files written since they were remembered stay until the next
  // pass; past twice the files of the last pass (or this floor), all are
  // dropped and learnt again.
  static constexpr std::size_t kFloor = 1 << 18;

  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<FileStamp>> settled_ =
      std::make_shared<const std::vector<FileStamp>>();
  std::vector<FileStamp> recent_;
  std::size_t bound_ = kFloor;
};

class WholePreviews {
 public:
  WholePreviews(std::filesystem::path previews_folder, WholeFileMemory& memory);
  ~WholePreviews();
  WholePreviews(const WholePreviews&) = delete;
  WholePreviews& operator=(const WholePreviews&) = delete;

  // Whether the file of `hash`'s preview of `px` pixels is a whole JPEG.
  bool whole(const qor_record::ids::Hash32& hash, std::uint32_t px);
  // Leaves out of `sizes` those whose file is not whole.
  void keep_whole(const qor_record::ids::Hash32& hash, std::vector<std::uint32_t>& sizes);

 private:
  std::filesystem::path folder_;
  WholeFileMemory& memory_;
  // -1: not opened yet; -2: could not be opened (nothing in it is whole).
  int root_ = -1;
  timespec start_{};
  // Files this page opened and found whole, for the memory when it ends.
  std::vector<FileStamp> found_;
};

}  // namespace qor_library::core
