#include "qor/desktop/app/entry.hpp"

namespace qor_desktop {

namespace fs = std::filesystem;

std::optional<fs::path> app_data_folder(const std::optional<std::string>& xdg_data_home,
                                        const std::optional<std::string>& home,
                                        const std::optional<std::string>& passwd_home) {
  if (xdg_data_home && fs::path(*xdg_data_home).is_absolute())
    return fs::path(*xdg_data_home) / "quorrel";
  // A relative folder would put keys and logs wherever the program was
  // started: only an absolute home counts.
  for (const auto* h : {&home, &passwd_home}) {
    if (*h && fs::path(**h).is_absolute()) return fs::path(**h) / ".local" / "share" / "quorrel";
  }
  return std::nullopt;
}

}  // namespace qor_desktop
