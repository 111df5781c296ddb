/*
 * Answers from the stored cause; a failure without one is never a full disk.
 */
#include "qor/log/store/error.hpp"

#include "qor/index/error.hpp"

namespace qor_log::store {

bool StorageError::is_disk_full() const { return cause_ && qor_index::error::is_disk_full(cause_); }

}  // namespace qor_log::store
