#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "qor/applog/event.hpp"
#include "qor/desktop/window_state/window_state.hpp"
#include "qor/files/fsutil/private.hpp"
#include "qor/files/fsutil/write.hpp"

namespace qor_desktop::window_state {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "qor_desktop::window_state";
// A place file is one short line; anything far longer is not one.
constexpr std::size_t kMaxFileBytes = 4096;

std::error_code last_error() { return {errno, std::generic_category()}; }

// This user's alone whatever the umask, and never through a link planted
// at its name.
std::error_code write_all(const fs::path& path, std::string_view text) {
  const auto fd = qor_files::fsutil::open_private(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return fd.error().error_code();
  const auto written = qor_files::fsutil::write_all(*fd, text);
  if (::close(*fd) != 0 && written) return last_error();
  if (!written) return written.error().error_code();
  return {};
}

std::error_code write_place(const fs::path& folder, const Place& place) {
  // The shell's own folder: closed to others, and refused when it is
  // another user's or a link.
  if (auto own = qor_files::fsutil::private_folder(folder); !own) return own.error().error_code();
  std::error_code ec;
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
