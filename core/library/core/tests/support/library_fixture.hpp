/*
 * Gives each test a temporary photo folder, a family file and a clock set by hand, and opens
 * libraries over them. SetUp writes family_of(me) before the test body runs; open() then hands
 * config() to Library::open_with. Family file and config name the same device, me, and one clock
 * serves both sfs and the configs. A derived fixture that overrides SetUp has to call this one
 * first, since its library needs the family file.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qor/clock/manual_clock.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/qordir/family_json.hpp"
#include "qor/library/qordir/json_file.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace library_test {

namespace fs = std::filesystem;
using namespace qor_library::core;
using qor_files::error::IndexError;

inline qor_record::ids::DeviceId device(std::uint8_t fill) {
  qor_record::ids::DeviceId d;
  d.bytes.fill(fill);
  return d;
}

// A volume with room to spare, so that the free-space guard does not
// depend on how full the test machine's disk is.
class RoomySpace final : public qor_library::diskguard::SpaceSource {
 public:
  std::string debug() const override { return "RoomySpace"; }
  std::expected<qor_library::diskguard::Space, std::error_code> space(
      const fs::path&) const override {
    // The second number is the free space: 2^41, half of the first.
    return qor_library::diskguard::Space{1ull << 42, 1ull << 41};
  }
};

// No regular file anywhere below the folder (a missing folder holds none).
inline bool no_files_below(const fs::path& folder) {
  std::error_code ec;
  // With the error code overload a missing folder throws nothing: ec is set, the loop is skipped
  // and the answer is true.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) return false;
  }
  return true;
}

// XDG_DATA_HOME (where the user's Trash lies) pointed at a folder of the
// test, and put back however the test ends.
class ScopedDataHome {
 public:
  explicit ScopedDataHome(const fs::path& to) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. Unset
    // leaves saved_ empty, so the destructor unsets again; set but empty comes back as empty.
    if (const char* v = std::getenv("XDG_DATA_HOME")) saved_ = v;
    ::setenv("XDG_DATA_HOME", to.c_str(), 1);
  }
  ~ScopedDataHome() {
    if (saved_) {
      ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  // A copy would restore the variable a second time, when its own scope ends.
  ScopedDataHome(const ScopedDataHome&) = delete;
  ScopedDataHome& operator=(const ScopedDataHome&) = delete;

 private:
  std::optional<std::string> saved_;
};

inline qor_library::qordir::FamilyJson family_of(const qor_record::ids::DeviceId& owner) {
  qor_library::qordir::FamilyJson f;
  f.family = "fmzxw6ytboi4dqnrrgq3tonjzga";
  f.genesis = "9f2c";
  f.root_key = "rk-1";
  f.family_name = "Family";
  f.device = owner.text();
  f.role = "photo_home";
  f.folder_instance = "0123456789abcdef0fedcba987654321";
  f.created_ms = 1'780'000'000'000;
  f.key_ref = nullptr;
  f.fs = "ext4";
  f.album_folders = "none";
  f.app_version = "0.1.0";
  f.written_ms = 1'780'000'000'500;
  return f;
}

// A volume that always has this much free.
class FixedSpace final : public qor_library::diskguard::SpaceSource {
 public:
  explicit FixedSpace(std::uint64_t free) : free_(free) {}
  std::string debug() const override { return "FixedSpace"; }
  std::expected<qor_library::diskguard::Space, std::error_code> space(
      const fs::path&) const override {
    return qor_library::diskguard::Space{1ull << 40, free_};
  }

 private:
  std::uint64_t free_;
};

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder has to exist before the family file is written into it. The log is cleared last,
    // so logged() starts without events of earlier tests.
    fs::create_directories(paths.root);
    write_family(family_of(me));
    qor_testkit::LogCapture::get().clear();
  }

  void write_family(const qor_library::qordir::FamilyJson& f) {
    ASSERT_TRUE(sfs.write_json(paths.family_json, f).has_value());
  }
  qor_library::qordir::FamilyJson read_family() {
    // Two layers are unwrapped, and an empty one throws, which fails the test.
    return qor_library::qordir::read_json<qor_library::qordir::FamilyJson>(paths.family_json)
        .value()
        .value();
  }

  // A crash drill's fresh photo folder for one moment, holding this
  // computer's family file, as the drill's child process expects.
  fs::path drill_folder(int moment) {
    const fs::path folder = dir.path() / ("moment-" + std::to_string(moment));
    const qor_library::qordir::QorPaths p(folder);
    fs::create_directories(p.root);
    EXPECT_TRUE(sfs.write_json(p.family_json, family_of(me)).has_value());
    return folder;
  }

  // Built anew on each call, so a test can change its copy before open(). Moving the fixture's
  // clock moves the library's time too.
  LibraryConfig config() {
    LibraryConfig c;
    c.photo_folder = library;
    c.engine_version = "test";
    c.clock = clock;
    c.host = "test-host";
    c.device = me;
    c.known = true;
    return c;
  }
  // The result is returned unchecked, so a test can also look at an open that fails.
  Result<Opened> open(LibraryConfig c) { return Library::open_with(std::move(c), {}, false); }
  Result<Opened> open() { return open(config()); }

  static std::vector<qor_testkit::LoggedEvent> logged(std::string_view message) {
    return qor_testkit::LogCapture::get().with_message(message);
  }

  // Members are built in this order: library needs dir, paths needs library, and sfs needs clock.
  // Destruction runs in reverse, so dir goes last.
  qor_testkit::TempDir dir{"qor-library"};
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  qor_files::SafeFs sfs = qor_files::SafeFs::make(clock);
  fs::path library = dir.path() / "Photos";
  qor_library::qordir::QorPaths paths{library};
  qor_record::ids::DeviceId me = device(1);
};

}  // namespace library_test
