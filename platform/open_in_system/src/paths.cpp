/*
 * Decides whether a path may be handed to a program and gives it back in resolved form.
 * file_to_open judges the name, calls resolve_inside, then judges the resolved name again;
 * resolve_inside makes root and path canonical, compares them and reads the file's metadata. The
 * file system calls go through with_retries, which turns errno values into refusals and pauses on
 * the caller's clock. No state is kept between calls.
 */
#include "qor/open_in_system/paths.hpp"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

#include "qor/clock/wait.hpp"
#include "qor/text/utf8.hpp"

namespace qor_open_in_system {
namespace fs = std::filesystem;

namespace {

// Five attempts leave four pauses, so a call that stays refused costs 400 ms. resolve_inside makes
// up to three such calls in a row, at worst 1.2 s of pauses.
constexpr int kAttempts = 5;
constexpr auto kPause = std::chrono::milliseconds(100);

constexpr std::string_view kPhotoTypes[] = {"jpg", "jpeg", "png", "heic", "heif",
                                            "gif", "webp", "tif", "tiff"};
constexpr std::string_view kVideoTypes[] = {"mp4", "m4v", "mov",  "3gp", "3g2",
                                            "avi", "mkv", "webm", "mts", "m2ts"};

void pause(const qor_clock::SharedClock& clock) {
  qor_clock::ClockWait wait(clock);
  std::unique_lock lock(wait.mutex());
  // The predicate never holds, so only the time on the clock ends the wait.
  wait.wait_for(lock, kPause, [] { return false; });
}

// Runs `attempt` (which gives an errno, 0 on success) until it succeeds,
// fails otherwise than for permission, or has been refused five times.
template <class F>
std::expected<void, OpenRefusal> with_retries(const qor_clock::SharedClock& clock, F attempt) {
  for (int i = 1;; ++i) {
    const int err = attempt();
    if (err == 0) return {};
    // Errors such as ENOENT, ENOTDIR or ELOOP are not expected to pass within moments, so they end
    // at once as missing.
    if (err != EACCES && err != EPERM) return std::unexpected(OpenRefusal::missing);
    if (i == kAttempts) return std::unexpected(OpenRefusal::in_use);
    pause(clock);
  }
}

std::expected<fs::path, OpenRefusal> canonical(const fs::path& p,
                                               const qor_clock::SharedClock& clock) {
  fs::path out;
  auto r = with_retries(clock, [&] {
    std::error_code ec;
    out = fs::canonical(p, ec);
    return ec ? (ec.value() != 0 ? ec.value() : ENOENT) : 0;
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  // Root /a/lib has the components /, a and lib: /a/lib/x.jpg matches all three, /a/lib2 fails at
  // the third. The root itself also counts as inside.
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A root given with a trailing separator ends in an empty component.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::span<const std::string_view> types_of(std::uint8_t media_kind) {
  if (media_kind == 1) return kPhotoTypes;
  if (media_kind == 2) return kVideoTypes;
  // An unknown kind has no types, which openable turns into a refusal.
  return {};
}

bool openable(const fs::path& path, std::span<const std::string_view> types) {
  return !types.empty() && !name_has_colon(path) && extension_allowed(path, types);
}

}  // namespace

std::string_view refusal_name(OpenRefusal r) {
  switch (r) {
    case OpenRefusal::missing: return "missing";
    case OpenRefusal::outside_home: return "outside_home";
    case OpenRefusal::not_a_file: return "not_a_file";
    case OpenRefusal::not_a_folder: return "not_a_folder";
    case OpenRefusal::not_openable: return "not_openable";
    case OpenRefusal::in_use: return "in_use";
  }
  return "missing";
}

std::expected<Resolved, OpenRefusal> resolve_inside(const fs::path& root, const fs::path& path,
                                                    const qor_clock::SharedClock& clock) {
  auto home = canonical(root, clock);
  if (!home) return std::unexpected(home.error());
  auto real = canonical(path, clock);
  if (!real) return std::unexpected(real.error());
  // Compared whole component by component: "/a/lib2" is not inside "/a/lib",
  // and a link inside the library that leads out of it is refused.
  if (!starts_with_components(*real, *home)) return std::unexpected(OpenRefusal::outside_home);
  Resolved out;
  auto r = with_retries(clock, [&] { return ::stat(real->c_str(), &out.meta) == 0 ? 0 : errno; });
  if (!r) return std::unexpected(r.error());
  out.path = without_verbatim(*real);
  return out;
}

std::expected<fs::path, OpenRefusal> file_to_open(const fs::path& root, const fs::path& path,
                                                  std::uint8_t media_kind,
                                                  const qor_clock::SharedClock& clock) {
  const auto types = types_of(media_kind);
  // The check on the name comes first, so a wrong type is refused without touching the disk or
  // waiting through retries.
  if (!openable(path, types)) return std::unexpected(OpenRefusal::not_openable);
  auto resolved = resolve_inside(root, path, clock);
  if (!resolved) return std::unexpected(resolved.error());
  if (!resolved->is_file()) return std::unexpected(OpenRefusal::not_a_file);
  // A link named like a photo may lead to a program.
  if (!openable(resolved->path, types)) return std::unexpected(OpenRefusal::not_openable);
  // The resolved path is returned, not the one asked for, so the program gets the name that was
  // checked.
  return resolved->path;
}

std::optional<std::string> folder_shown(OpenAction action, const fs::path& path) {
  const fs::path clean = without_verbatim(path);
  switch (action) {
    case OpenAction::reveal: return qor_text::to_valid_utf8(clean.parent_path().native());
    case OpenAction::folder: return qor_text::to_valid_utf8(clean.native());
    case OpenAction::file: return std::nullopt;
  }
  return std::nullopt;
}

// On NTFS a colon in a file name marks an alternate stream: run.exe:a.jpg would pass the extension
// check with .jpg while naming a stream of run.exe.
bool name_has_colon(const fs::path& path) {
  return path.filename().native().find(':') != std::string::npos;
}

bool extension_allowed(const fs::path& path, std::span<const std::string_view> allowed) {
  if (!qor_text::is_valid_utf8(path.native())) return false;
  std::string ext = path.extension().native();
  // A missing extension and a lone dot both end here: "photo." gives ".", and ".jpg" as a whole
  // name gives nothing. "A.JPG" goes on with ".JPG" and is compared as "jpg".
  if (ext.size() < 2) return false;
  ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view a : allowed)
    if (ext == a) return true;
  return false;
}

fs::path without_verbatim(const fs::path& path) {
  const std::string& s = path.native();
  if (s.starts_with("\\\\?\\UNC\\")) return fs::path("\\\\" + s.substr(8));
  // Size 6 covers the four characters of the prefix, the letter and the colon, so s[4] and s[5]
  // exist. A form such as \\?\Volume{...} has no drive letter and stays as it is.
  if (s.size() >= 6 && s.starts_with("\\\\?\\") &&
      ((s[4] >= 'A' && s[4] <= 'Z') || (s[4] >= 'a' && s[4] <= 'z')) && s[5] == ':')
    return fs::path(s.substr(4));
  return path;
}

}  // namespace qor_open_in_system
