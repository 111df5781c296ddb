/*
 * Checks preview files by name relative to folder descriptors, which folder_fd opens on first use
 * and keeps until the object is destroyed. A failed open is remembered too, so a folder that
 * appears later is not seen by the same object.
 */
#include "whole_previews.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "qor/index/previews/names.hpp"

namespace qor_index::library {

namespace {

// Both marks are negative, so `>= 0` alone tells an open descriptor from either of them.
constexpr int kUnopened = -1;
constexpr int kAbsent = -2;
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

WholePreviews::WholePreviews(std::filesystem::path previews_folder)
    : folder_(std::move(previews_folder)) {
  // The member's own initialiser gives zeros, and 0 is a valid descriptor that the destructor
  // would close.
  subs_.fill(kUnopened);
}

WholePreviews::~WholePreviews() {
  for (int fd : subs_) {
    if (fd >= 0) ::close(fd);
  }
  if (root_ >= 0) ::close(root_);
}

int WholePreviews::folder_fd(std::uint8_t first_byte) {
  int& sub = subs_[first_byte];
  if (sub != kUnopened) return sub;
  if (root_ == kUnopened) {
    root_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_ < 0) root_ = kAbsent;
  }
  // Set before the attempt, so a missing root or sub-folder is not tried again.
  sub = kAbsent;
  if (root_ >= 0) {
    // The two hex digits of the byte: 0x3f opens "3f".
    const char name[3] = {kHex[first_byte >> 4], kHex[first_byte & 15], '\0'};
    const int fd = ::openat(root_, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) sub = fd;
  }
  return sub;
}

bool WholePreviews::whole(const qor_log::ids::Hash32& hash, std::uint32_t px) {
  const int dir = folder_fd(hash.bytes[0]);
  if (dir < 0) return false;
  // The name preview_path gives: the hash's lower-case hex, "_", the size
  // and ".jpg".
  char name[64 + 1 + 10 + 4 + 1];
  char* at = name;
  for (std::uint8_t b : hash.bytes) {
    *at++ = kHex[b >> 4];
    *at++ = kHex[b & 15];
  }
  // 64 of the 80 bytes are used by now; the longest rest, "_4294967295.jpg", takes 15 and its
  // closing NUL the last.
  std::snprintf(at, sizeof(name) - static_cast<std::size_t>(at - name), "_%u.jpg", px);
  return previews::is_whole_jpeg_at(dir, name);
}

void WholePreviews::keep_whole(const qor_log::ids::Hash32& hash,
                               std::vector<std::uint32_t>& sizes) {
  std::erase_if(sizes, [&](std::uint32_t px) { return !whole(hash, px); });
}

}  // namespace qor_index::library
