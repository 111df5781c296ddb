/*
 * Compares paths as text, without touching the disk: key() lowers the case and turns slashes into
 * backslashes, so both separator styles match one prefix test or search.
 */
#include "qor/api/routes_setup/path_key.hpp"

#include <algorithm>
#include <array>

#include "qor/text/case.hpp"
#include "qor/text/utf8.hpp"

namespace qor_api::routes_setup {

std::string key(std::string_view path) {
  std::string out = qor_text::to_lower(qor_text::to_valid_utf8(path));
  std::replace(out.begin(), out.end(), '/', '\\');
  if (!out.ends_with('\\')) out += '\\';
  return out;
}

bool inside(std::string_view path, std::string_view folder) {
  return key(path).starts_with(key(folder));
}

bool cloud_synced(std::string_view path,
                  const std::function<std::optional<std::string>(const char*)>& env) {
  for (const char* name : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) {
    const auto value = env ? env(name) : std::nullopt;
    if (value && inside(path, *value)) return true;
  }
  const std::string k = key(path);
  return k.find("\\dropbox\\") != std::string::npos ||
         k.find("\\iclouddrive\\") != std::string::npos;
}

bool inside_system_folder(std::string_view path,
                          const std::function<std::optional<std::string>(const char*)>& env) {
  if (!env) return false;
  for (const char* name : {"SystemRoot", "ProgramFiles", "ProgramFiles(x86)", "ProgramData"}) {
    const auto value = env(name);
    if (value && inside(path, *value)) return true;
  }
  return false;
}

}  // namespace qor_api::routes_setup
