/*
 * Answers which preview files of a page are whole JPEGs while opening as few as it can. A
 * WholePreviews lives for one page: it opens the folder at the first question, stats each file,
 * asks the shared WholeFileMemory for the stamp and reads the file only if that is unknown. What
 * it found whole reaches the memory in one go, from the destructor. The memory keeps a large
 * settled list and a small recent one under one mutex; both must stay sorted, as lookups are
 * binary searches.
 */
#include "whole_previews.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <new>

#include "qor/media/previews/names.hpp"

namespace qor_library::core {

namespace {

constexpr int kUnopened = -1;
constexpr int kAbsent = -2;
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// The six values go in one byte at a time, lowest first, 48 bytes in all. The inode stays outside
// the mix as the first half of the pair.
FileStamp stamp_of(const struct stat& st) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const std::uint64_t v :
       {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_size),
        static_cast<std::uint64_t>(st.st_mtim.tv_sec),
        static_cast<std::uint64_t>(st.st_mtim.tv_nsec),
        static_cast<std::uint64_t>(st.st_ctim.tv_sec),
        static_cast<std::uint64_t>(st.st_ctim.tv_nsec)}) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 0x100000001b3ULL;
    }
  }
  return {static_cast<std::uint64_t>(st.st_ino), h};
}

// Strictly before: with a start of 10 s 500 ns, a change at 10 s 499 ns counts and one at 10 s 500
// ns does not.
bool changed_before(const struct stat& st, const timespec& start) {
  return st.st_ctim.tv_sec < start.tv_sec ||
         (st.st_ctim.tv_sec == start.tv_sec && st.st_ctim.tv_nsec < start.tv_nsec);
}

bool WholeFileMemory::Known::contains(const FileStamp& stamp) const {
  return std::ranges::binary_search(*settled, stamp) || std::ranges::binary_search(recent, stamp);
}

// Copies the short list but only shares the long one, so the lock is held briefly and later folds
// do not disturb the caller's view.
WholeFileMemory::Known WholeFileMemory::known() const {
  std::lock_guard lock(mu_);
  return Known{settled_, recent_};
}

bool WholeFileMemory::knows(const FileStamp& stamp) const {
  std::lock_guard lock(mu_);
  return std::ranges::binary_search(*settled_, stamp) || std::ranges::binary_search(recent_, stamp);
}

void WholeFileMemory::add(std::vector<FileStamp> found) {
  if (found.empty()) return;
  std::ranges::sort(found);
  std::lock_guard lock(mu_);
  std::vector<FileStamp> merged;
  merged.reserve(recent_.size() + found.size());
  std::ranges::set_union(recent_, found, std::back_inserter(merged));
  recent_ = std::move(merged);
  if (recent_.size() <= kRecentMost) return;
  // With the bound at 262,144, 260,000 settled and 4,097 recent stamps come to 264,097, so both
  // lists are emptied.
  if (settled_->size() + recent_.size() > bound_) {
    settled_ = std::make_shared<const std::vector<FileStamp>>();
    recent_.clear();
    return;
  }
  // A pass may still read the old list: the fold makes a new one.
  std::vector<FileStamp> folded;
  folded.reserve(settled_->size() + recent_.size());
  std::ranges::set_union(*settled_, recent_, std::back_inserter(folded));
  settled_ = std::make_shared<const std::vector<FileStamp>>(std::move(folded));
  recent_.clear();
}

void WholeFileMemory::replace(std::vector<FileStamp> sorted) {
  auto settled = std::make_shared<const std::vector<FileStamp>>(std::move(sorted));
  std::lock_guard lock(mu_);
  // Must be read before the list is moved away. 300,000 files give a bound of 600,000; 10 files
  // give the floor.
  bound_ = std::max(kFloor, 2 * settled->size());
  settled_ = std::move(settled);
  recent_.clear();
}

WholePreviews::WholePreviews(std::filesystem::path previews_folder, WholeFileMemory& memory)
    : folder_(std::move(previews_folder)), memory_(memory) {
  ::clock_gettime(CLOCK_REALTIME_COARSE, &start_);
}

WholePreviews::~WholePreviews() {
  // Only a memory: when it cannot grow, the next page opens the files again.
  try {
    memory_.add(std::move(found_));
  } catch (const std::bad_alloc&) {
  }
  if (root_ >= 0) ::close(root_);
}

bool WholePreviews::whole(const qor_record::ids::Hash32& hash, std::uint32_t px) {
  if (root_ == kUnopened) {
    // O_PATH gives a descriptor that serves only as the base for the lookups below. A failure is
    // kept as kAbsent, so it is not tried again for each file.
    root_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_ < 0) root_ = kAbsent;
  }
  if (root_ < 0) return false;
  // The path preview_path gives under the previews folder: the hash's first
  // two digits, "/", its lower-case hex, "_", the size and ".jpg". A stat
  // resolves the two names from the open folder, cheaper than opening each
  // sub-folder a page touches.
  char name[3 + 64 + 1 + 10 + 4 + 1];
  // The buffer fits the longest name: 3 characters of sub-folder, 64 hex digits, "_", 10 digits,
  // ".jpg" and the closing zero. A first byte of 0xAB starts it as "ab/ab".
  char* at = name;
  *at++ = kHex[hash.bytes[0] >> 4];
  *at++ = kHex[hash.bytes[0] & 15];
  *at++ = '/';
  for (std::uint8_t b : hash.bytes) {
    *at++ = kHex[b >> 4];
    *at++ = kHex[b & 15];
  }
  std::snprintf(at, sizeof(name) - static_cast<std::size_t>(at - name), "_%u.jpg", px);
  struct stat st {};
  if (::fstatat(root_, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return false;
  if (memory_.knows(stamp_of(st))) return true;
  struct stat opened {};
  if (!qor_media::previews::is_whole_jpeg_at(root_, name, &opened)) return false;
  // Uses the stat that came with the read, as the file may have been replaced since the first one.
  // A file changed too recently is still reported whole, just not remembered.
  if (changed_before(opened, start_)) found_.push_back(stamp_of(opened));
  return true;
}

void WholePreviews::keep_whole(const qor_record::ids::Hash32& hash,
                               std::vector<std::uint32_t>& sizes) {
  std::erase_if(sizes, [&](std::uint32_t px) { return !whole(hash, px); });
}

}  // namespace qor_library::core
