/*
 * Hands out a file-system helper tied to the library's `own_changes`.
 */
#include "qor/index/fsx/safe_fs.hpp"

#include "inner.hpp"
#include "qor/index/library/library.hpp"

namespace qor_index::library {

fsx::SafeFs Library::safe_fs() const { return fsx::SafeFs(inner_->own_changes); }

}  // namespace qor_index::library
