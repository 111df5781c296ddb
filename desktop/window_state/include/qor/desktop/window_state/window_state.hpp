#pragma once
// The main window's place between runs: "window-state.txt" holds one line,
// "v1 <x> <y> <width> <height> <0|1>", with the frame's left and top edges,
// the content area's size in physical pixels and whether it was maximized.
//
// The history keeps the last few normal places of this run, so that a
// maximize (which moves and resizes the window first) does not overwrite
// the place the window had before it. The file is written at a close and at
// the loop's end, and read when a window is made; a file that does not
// parse or no longer lies on a screen is ignored.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qor_desktop::window_state {

inline constexpr std::string_view kFileName = "window-state.txt";
inline constexpr std::uint32_t kMinSide = 200;
inline constexpr std::uint32_t kMaxSide = 30'000;
inline constexpr std::size_t kHistoryLength = 8;
inline constexpr std::uint64_t kMaximizeSettleMs = 500;

struct Place {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool maximized = false;
  bool operator==(const Place&) const = default;
};

// A monitor's position and size in physical pixels.
struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The file's text: exactly six tokens split at runs of white space, sides in
// [200, 30000]. Anything else is none.
std::optional<Place> parse(std::string_view text);
// The file's one line, ended by a line feed.
std::string format(const Place& place);
// At least 120 pixels across and 60 down overlap one monitor, and the top
// edge is at most 10 pixels above that monitor's top.
bool on_a_monitor(const Place& place, std::span<const Monitor> monitors);

// What the window answers when it moved or changed size. A question it
// could not answer is none.
struct Observation {
  bool minimized = false;
  std::optional<bool> maximized;
  std::optional<std::pair<std::int32_t, std::int32_t>> position;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
};

class History {
 public:
  // A move or a resize seen at `now_ms` (monotonic milliseconds).
  void track(std::uint64_t now_ms, const Observation& seen);
  // The newest normal place with the maximized flag; none before any.
  std::optional<Place> newest() const;
  // A restored place becomes the only entry.
  void seed(const Place& place);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t at_ms;
    Place place;
  };
  mutable std::mutex mu_;
  std::deque<Entry> entries_;
  bool maximized_ = false;
};

// The process's one history.
History& history();

// Writes the newest place to `folder`/window-state.txt through a ".tmp"
// sibling and a rename; nothing when the history is empty or `folder` is
// unknown. A failure is logged once as a warning and left at that.
void save(const std::optional<std::filesystem::path>& folder, const History& history);
// The remembered place when the file parses and lies on one of `monitors`;
// it then seeds `history`.
std::optional<Place> restorable(const std::optional<std::filesystem::path>& folder,
                                std::span<const Monitor> monitors, History& history);

}  // namespace qor_desktop::window_state
