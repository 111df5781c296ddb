/*
 * Builds a drive's key from the leading names of a path, by its text alone: the disk is not
 * touched, so a hung drive cannot block it.
 */
#include "qor/media/frames/drive_key.hpp"

#include <vector>

#include "qor/text/case.hpp"
#include "qor/text/utf8.hpp"

namespace qor_media::frames {

std::string drive_key(const std::filesystem::path& path) {
  if (path.empty() || !path.is_absolute()) return {};
  // The longest form, "/run/media/<user>/<name>", has four names.
  constexpr std::size_t kMaxLooked = 4;
  std::vector<std::string> parts;
  for (const auto& component : path.relative_path()) {
    const std::string& name = component.native();
    if (name.empty() || name == "." || name == "..") continue;
    parts.push_back(qor_text::to_lower(qor_text::to_valid_utf8(name)));
    if (parts.size() == kMaxLooked) break;
  }
  std::size_t wanted = 0;
  if (!parts.empty()) {
    const std::string& top = parts[0];
    if (top == "volumes" || top == "mnt" || top == "net") {
      wanted = 2;
    } else if (top == "media") {
      wanted = 3;
    } else if (top == "run" && parts.size() > 1 && parts[1] == "media") {
      wanted = 4;
    }
  }
  // "/media/u" has two of the three names wanted and gives "/", while "/mnt/Card/a.mp4" gives
  // "/mnt/card".
  if (wanted == 0 || parts.size() < wanted) return "/";
  std::string key;
  for (std::size_t i = 0; i < wanted; ++i) key += "/" + parts[i];
  return key;
}

}  // namespace qor_media::frames
