#pragma once
// Shared bits of the drive tests: a mounted test drive, whole files, and
// the shell quoting of the temporary paths handed to outside tools.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qor/clock/manual_clock.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/drive.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace usb_test {

namespace fs = std::filesystem;

inline std::string q(const fs::path& p) {
  std::string out = "'";
  for (const char c : p.string()) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

inline void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  qor_testkit::write_file(path, bytes);
}

inline qor_files::SafeFs safe_fs() {
  return qor_files::SafeFs::make(qor_clock::ManualClock::shared(1'700'000'000'000));
}

}  // namespace usb_test

// Mounts a drive of the given kind in the test's folder, or skips.
#define USB_TEST_DRIVE(dir, drive, kind)          \
  qor_testkit::TempDir dir("qor-usb");            \
  qor_testkit::TestDrive drive(dir.path(), kind); \
  if (!drive.mounted()) GTEST_SKIP() << drive.why_not()
