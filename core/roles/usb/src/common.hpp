#pragma once
// Private to the library: the log target and the small helpers its sources
// share, defined once so that the sources can share a unity batch.

#include <string>
#include <string_view>
#include <system_error>

namespace qor_roles::usb {

inline constexpr std::string_view kTarget = "qor_roles::usb";

inline std::error_code sys(int e) { return {e, std::generic_category()}; }

// A drive path under `folder`, or `name` itself at the top.
inline std::string joined(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  return std::string(folder) + "/" + std::string(name);
}

}  // namespace qor_roles::usb
