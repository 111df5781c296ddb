/*
 * A storage error counts as disk-full only when it carries a cause.
 */
#include "qor/record/family/store/error.hpp"

#include "qor/files/error.hpp"

namespace qor_record::store {

bool StorageError::is_disk_full() const { return cause_ && qor_files::error::is_disk_full(cause_); }

}  // namespace qor_record::store
