// Stand-in until the library's preview upkeep lands: a full scan asks it
// for nothing more than the previews of what the scan itself found.

#include "scan_parts.hpp"

namespace qor_index::library {

Result<void> requeue_previews_after_full_scan(const Library&) { return {}; }

}  // namespace qor_index::library
