/*
 * Splits the bytes of one inotify read into records, each a fixed header followed by `len` bytes
 * of name, and stops at the first that does not fit.
 */
#include "raw_event.hpp"

#include <sys/inotify.h>

#include <algorithm>
#include <cstring>

namespace qor_file_events::detail {

Decoded decode(std::span<const std::byte> buffer) {
  Decoded out;
  constexpr std::size_t kHeader = sizeof(inotify_event);
  std::size_t at = 0;
  while (at < buffer.size()) {
    if (buffer.size() - at < kHeader) {
      out.malformed = true;
      break;
    }
    // The buffer need not be aligned for inotify_event: copy the header out.
    inotify_event head;
    std::memcpy(&head, buffer.data() + at, kHeader);
    at += kHeader;
    // Compared with the bytes left, not added to `at`, so a huge `len` cannot overflow the sum.
    if (head.len > buffer.size() - at) {
      out.malformed = true;
      break;
    }
    const char* name = reinterpret_cast<const char*>(buffer.data() + at);
    std::size_t name_len = static_cast<std::size_t>(std::find(name, name + head.len, '\0') - name);
    out.events.push_back(RawEvent{head.wd, head.mask, head.cookie, std::string(name, name_len)});
    at += head.len;
  }
  return out;
}

}  // namespace qor_file_events::detail
