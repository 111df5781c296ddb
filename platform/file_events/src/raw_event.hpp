#pragma once
// The records the kernel's inotify read returns, taken out of a byte buffer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qor_file_events::detail {

struct RawEvent {
  int wd = -1;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::string name;  // without its NUL padding; empty for the watched folder itself
};

struct Decoded {
  std::vector<RawEvent> events;
  // The buffer ended inside a record or a record claimed more bytes than
  // were left; the records before it are in `events`.
  bool malformed = false;
};

Decoded decode(std::span<const std::byte> buffer);

}  // namespace qor_file_events::detail
