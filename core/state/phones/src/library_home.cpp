/*
 * Makes a counting function that holds the library weakly and upgrades it for the length of each
 * call, and joins it to the library's paths and writer as the reports home.
 */
#include "qor/state/phones/library_home.hpp"

namespace qor_state::phones {

KeptCount kept_in(qor_library::core::WeakLibrary library) {
  return std::make_shared<const std::function<std::optional<std::uint64_t>(const DeviceId&)>>(
      [library = std::move(library)](const DeviceId& phone) -> std::optional<std::uint64_t> {
        auto open = library.upgrade();
        if (!open || open->rebuilding()) return std::nullopt;
        auto totals =
            open->with_reader([](qor_library::index::Index& ix) { return ix.device_totals(); });
        if (!totals) return std::nullopt;
        for (const auto& t : *totals) {
          if (t.device == phone) return t.count;
        }
        // The totals were read and lack this phone: a true zero, unlike the nullopt above.
        return 0;
      });
}

ReportsHome library_home(const qor_library::core::Library& library, qor_files::SafeFs writer) {
  return ReportsHome::of(library.paths(), std::move(writer), kept_in(library.downgrade()));
}

}  // namespace qor_state::phones
