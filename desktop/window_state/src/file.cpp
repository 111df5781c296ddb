#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "qor/applog/event.hpp"
#include "qor/desktop/window_state/window_state.hpp"

namespace qor_desktop::window_state {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "qor_desktop::window_state";
// A place file is one short line; anything far longer is not one.
constexpr std::size_t kMaxFileBytes = 4096;

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code write_all(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return last_error();
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto ec = last_error();
      ::close(fd);
      return ec;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return last_error();
  return {};
}

std::error_code write_place(const fs::path& folder, const Place& place) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ec;
  const auto file = folder / kFileName;
  auto tmp = file;
  tmp += ".tmp";
  if ((ec = write_all(tmp, format(place)))) return ec;
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    ec = last_error();
    ::unlink(tmp.c_str());
    return ec;
  }
  return {};
}

}  // namespace

void save(const std::optional<fs::path>& folder, const History& history) {
  const auto place = history.newest();
  if (!place || !folder) return;
  if (const auto ec = write_place(*folder, *place)) {
    qor_applog::warn(kTarget, "the window place could not be saved: " + ec.message());
  }
}

std::optional<Place> restorable(const std::optional<fs::path>& folder,
                                std::span<const Monitor> monitors, History& history) {
  if (!folder) return std::nullopt;
  std::ifstream in(*folder / kFileName, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxFileBytes) return std::nullopt;
  const auto place = parse(text);
  if (!place || !on_a_monitor(*place, monitors)) return std::nullopt;
  history.seed(*place);
  return place;
}

}  // namespace qor_desktop::window_state
