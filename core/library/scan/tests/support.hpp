/*
 * Sets up what scan tests share. Each test gets its own root, and the files it writes there are
 * what a scan run on context() meets. The context's folder owners are built from fixed ids, so a
 * test can compare results with grandma() and phone(), and its time comes from the same clock that
 * now() reads.
 */
#pragma once
// A real photo folder in a temporary folder, the folder owners of one
// person (folder "Grandma") with one phone (folder "Phone"), and a scan
// context on a manual clock.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qor/clock/manual_clock.hpp"
#include "qor/library/owners/effective.hpp"
#include "qor/library/scan/context.hpp"
#include "qor/library/scan/listing.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_library::scan::testing {

namespace fs = std::filesystem;

// Triples differ only in wall time; the other parts are constant, so at(1) and at(2) are told
// apart by `wall` alone.
inline qor_library::owners::OrderTriple at(std::uint64_t wall) {
  return qor_library::owners::OrderTriple{wall, 0, std::vector<std::uint8_t>(32, 1)};
}

inline qor_record::ids::PersonId grandma() {
  qor_record::ids::PersonId p;
  p.bytes.fill(7);
  return p;
}
inline qor_record::ids::DeviceId phone() {
  qor_record::ids::DeviceId d;
  d.bytes.fill(9);
  return d;
}

inline qor_library::owners::EffectiveFolders owners() {
  qor_library::owners::FolderInputs in;
  in.persons.push_back({grandma(), "Grandma", at(1)});
  // The folder name is keyed by person and phone together, while the next row ties the phone to
  // the person.
  in.devices.push_back({grandma(), qor_library::owners::FolderOwner(phone()), "Phone", at(2)});
  in.phones.push_back({phone(), grandma(), std::nullopt, at(3)});
  return qor_library::owners::EffectiveFolders::compute(in);
}

class ScanTest : public ::testing::Test {
 protected:
  ScanContext context() const {
    return ScanContext{
        .paths = qor_library::qordir::QorPaths(root()), .folders = owners(), .clock = clock};
  }

  const fs::path& root() const { return dir_.path(); }

  // Writes a file below the root, making its folders; `mtime_ms` sets its
  // modification time when given.
  fs::path put(const std::string& rel, std::string_view bytes,
               std::optional<std::int64_t> mtime_ms = {}) const {
    const fs::path p = root() / rel;
    fs::create_directories(p.parent_path());
    qor_testkit::write_file(p, bytes);
    if (mtime_ms) set_mtime(p, *mtime_ms);
    return p;
  }
  fs::path folder(const std::string& rel) const {
    fs::create_directories(root() / rel);
    return root() / rel;
  }
  // The ASSERT needs a void function and leaves only this one: after a failure put() still returns
  // its path.
  static void set_mtime(const fs::path& p, std::int64_t ms) {
    // Division rounds toward zero, but the nanoseconds must not be negative, so times before 1970
    // round down: -1500 ms gives second -2 plus 500,000,000 ns.
    const std::int64_t sec = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    const timespec t{static_cast<time_t>(sec), static_cast<long>(ms - sec * 1000) * 1'000'000};
    const timespec both[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), both, AT_SYMLINK_NOFOLLOW), 0);
  }

  // Sorted, so expectations don't depend on listing order; duplicates stay visible.
  static std::vector<std::string> paths_of(const std::vector<DiskFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.rel_path);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  std::int64_t now() const { return static_cast<std::int64_t>(clock->wall_ms()); }

 private:
  qor_testkit::TempDir dir_{"qor-scan"};
};

}  // namespace qor_library::scan::testing
