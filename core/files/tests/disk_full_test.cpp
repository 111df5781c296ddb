// A full disk has one name across the file layer, whichever error carries it.

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "qor/files/error.hpp"
#include "qor/files/fsutil/error.hpp"
#include "qor/files/system_error.hpp"

namespace {

// The same errno goes through SysError, SystemError and IndexError, and all three must give one
// code. EIO is the counterexample: without it, code that called every failure a full disk would
// pass.
TEST(DiskFull, EveryErrorOfTheFileLayerNamesAFullDiskAlike) {
  struct Case {
    int err;
    const char* code;
  };
  for (const Case& c :
       {Case{ENOSPC, "disk_full"}, Case{EDQUOT, "disk_full"}, Case{EIO, "io_error"}}) {
    SCOPED_TRACE(c.err);
    const std::error_code ec(c.err, std::generic_category());
    EXPECT_EQ(qor_files::fsutil::SysError(c.err, "the file could not be written").code(), c.code);
    EXPECT_EQ(qor_files::SystemError::from_errno(c.err).code(), c.code);
    EXPECT_EQ(qor_files::error::IndexError::io("write", "/x", ec).code(), c.code);
    // Holds for ENOSPC and EDQUOT, and must be false for EIO.
    EXPECT_EQ(qor_files::error::is_disk_full(ec), c.err != EIO);
  }
}

}  // namespace
