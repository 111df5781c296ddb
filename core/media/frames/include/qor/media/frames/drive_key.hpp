#pragma once
// Which drive a path lies on, as far as hung reads are concerned: files on
// one removable or network volume share a key, everything else on the
// system drive is "/".

#include <filesystem>
#include <string>

namespace qor_media::frames {

// Lower-cased: "/volumes/<name>", "/mnt/<name>", "/net/<host>",
// "/media/<user>/<name>", "/run/media/<user>/<name>"; "/" for any other
// absolute path (or one too short to name a volume); empty for an empty
// or relative path.
std::string drive_key(const std::filesystem::path& path);

}  // namespace qor_media::frames
