#pragma once
// Folder comparison that does not care about letter case or about which
// separator a path was written with, for telling whether a folder lies in
// a cloud-synced or a system folder.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qor_api::routes_setup {

// The path's bytes as UTF-8 (each invalid sequence replaced by U+FFFD),
// lower-cased with the full Unicode mapping, every "/" made "\", ending in
// one "\" (the empty path gives "\").
std::string key(std::string_view path);

// Whether `path` is `folder` or lies below it: the key of the path begins
// with the key of the folder, so only whole folder names match
// ("\OneDriveOld\x" is not in "\OneDrive").
bool inside(std::string_view path, std::string_view folder);

// Whether the folder lies in a folder a cloud service keeps in step
// (OneDrive by its environment variables, Dropbox or iCloud Drive by name).
bool cloud_synced(std::string_view path,
                  const std::function<std::optional<std::string>(const char*)>& env);

// Whether the folder lies in one of the system's program or data folders
// named by the environment.
bool inside_system_folder(std::string_view path,
                          const std::function<std::optional<std::string>(const char*)>& env);

}  // namespace qor_api::routes_setup
