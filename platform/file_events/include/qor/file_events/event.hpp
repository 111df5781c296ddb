#pragma once
// What the folder-event layer reports: one change to one or two paths.
// Paths are absolute and built from the path a watch was asked for, byte
// for byte (names that are not UTF-8 stay as they are on disk), so that a
// caller comparing them with paths of its own writes finds them equal.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor_file_events {

enum class Kind : std::uint8_t {
  access,  // a file was used; only `closed_after_writing` is reported
  create,  // a file or folder appeared (made here, or moved in from outside)
  modify,  // contents or metadata changed, or (with `rename`) a path was renamed
  remove,  // a file or folder is gone (deleted, or moved out of the watched folders)
  other,   // nothing that names a path; see `needs_rescan`
};

enum class Detail : std::uint8_t {
  none,
  closed_after_writing,  // with access: a file open for writing was closed
  rename,                // with modify: `paths` holds the old path, then the new one
};

struct Event {
  Kind kind = Kind::other;
  Detail detail = Detail::none;
  std::vector<std::string> paths;
  // Changes were lost (the kernel's queue overflowed): only a full rescan of
  // the watched folders brings a caller back in step.
  bool needs_rescan = false;

  friend bool operator==(const Event&, const Event&) = default;
};

std::string_view to_string(Kind k);
std::string_view to_string(Detail d);
// One line for logs and test output, e.g. "modify/rename /a/x -> /a/y".
std::string describe(const Event& e);

}  // namespace qor_file_events
