#pragma once
// A Mirror (or Viewer) computer's library on a real folder: person folders "Mum", "A"
// and "B", files written by the test and taken in by a real scan, and the
// index read back with the sqlite3 tool. The clock runs ahead of the real
// one so that fresh files do not count as still being written.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "qor/clock/manual_clock.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/qordir/family_json.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace computer_test {

namespace fs = std::filesystem;
using qor_library::core::Library;
using qor_record::ids::Hash32;

inline std::string q(const fs::path& p) {
  std::string out = "'";
  for (const char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A PNG head and a body of its own per seed.
inline std::string picture(std::uint32_t seed) {
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "picture " + std::to_string(seed);
}
inline Hash32 hash_of_picture(std::uint32_t seed) {
  return qor_record::crypto::blake3_256(picture(seed));
}

inline std::uint64_t real_now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

class MirrorLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock->set_wall_ms(real_now_ms() + 20 * 60 * 1000);
    fs::create_directories(paths.root);
    qor_library::qordir::FamilyJson f;
    f.family = "fmzxw6ytboi4dqnrrgq3tonjzga";
    f.genesis = "9f2c";
    f.root_key = "rk-1";
    f.family_name = "Family";
    f.device = me.text();
    f.role = role;
    f.folder_instance = "0123456789abcdef0fedcba987654321";
    f.created_ms = 1'780'000'000'000;
    f.key_ref = nullptr;
    f.fs = "ext4";
    f.album_folders = "none";
    f.app_version = "0.1.0";
    f.written_ms = 1'780'000'000'500;
    ASSERT_TRUE(sfs.write_json(paths.family_json, f).has_value());
    std::uint8_t n = 10;
    for (const char* name : {"Mum", "A", "B"}) {
      qor_record::ids::PersonId p;
      p.bytes.fill(n++);
      inputs.persons.push_back({p, name, {1, 0, std::vector<std::uint8_t>(32, 0)}});
      fs::create_directories(library / name);
    }
  }

  void open() {
    lib.reset();
    qor_library::core::LibraryConfig c;
    c.photo_folder = library;
    c.engine_version = "test";
    c.clock = clock;
    c.host = "test-host";
    c.device = me;
    c.known = true;
    c.seams.warm_readers = false;
    if (space) c.space = space;
    auto opened = Library::open_with(std::move(c), inputs, false);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    lib.emplace(std::move(opened->library));
  }

  fs::path put(const std::string& rel, const std::string& bytes) {
    const fs::path p = library / rel;
    fs::create_directories(p.parent_path());
    qor_testkit::write_file(p, bytes);
    return p;
  }

  void scan() {
    auto r = lib->scan(qor_library::scan::Scope::all());
    ASSERT_TRUE(r.has_value()) << r.error().debug();
  }

  // The index read by the sqlite3 tool.
  std::string sql(const std::string& query) {
    auto r = qor_testkit::run_command("sqlite3 -readonly " + q(lib->index_path()) + " \"" + query +
                                      "\"");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  void sql_write(const std::string& statements) {
    auto r =
        qor_testkit::run_command("sqlite3 " + q(lib->index_path()) + " \"" + statements + "\"");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // "path|state" lines of the present and other file rows of one content.
  std::string rows_of(const Hash32& h) {
    return sql("SELECT rel_path, state FROM files WHERE hex(hash) = upper('" + h.text() +
               "') ORDER BY rel_path");
  }
  std::string status_of(const Hash32& h) {
    return sql("SELECT status FROM photos WHERE hex(hash) = upper('" + h.text() + "')");
  }

  // family.json's role of this computer.
  std::string role = "mirror";
  qor_testkit::TempDir dir{"qor-computer"};
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  qor_files::SafeFs sfs = qor_files::SafeFs::make(clock);
  fs::path library = dir.path() / "Photos";
  qor_library::qordir::QorPaths paths{library};
  qor_record::ids::DeviceId me = [] {
    qor_record::ids::DeviceId d;
    d.bytes.fill(1);
    return d;
  }();
  qor_library::owners::FolderInputs inputs;
  // The library disk's figures, when not the real disk's.
  qor_library::diskguard::SharedSpaceSource space;
  std::optional<Library> lib;
};

}  // namespace computer_test
