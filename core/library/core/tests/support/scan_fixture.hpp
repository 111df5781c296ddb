#pragma once
// A library with one person folder, "Sam", for the scan, the watcher's
// sink and the files not from a phone. The clock's wall time runs ahead of
// the real one, so that files written by the test are not still being
// written in the scan's eyes and their birth times count as old.

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "library_fixture.hpp"
#include "qor/library/index/index.hpp"
#include "qor/library/scan/apply.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/testkit/files.hpp"
#include "rows.hpp"

namespace library_test {

namespace ix = qor_library::index;
namespace folders = qor_library::owners;
using qor_record::ids::Hash32;

inline std::uint64_t real_now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

inline void set_mtime(const fs::path& p, std::int64_t ms) {
  const timeval times[2] = {{ms / 1000, (ms % 1000) * 1000}, {ms / 1000, (ms % 1000) * 1000}};
  ASSERT_EQ(::lutimes(p.c_str(), times), 0) << p;
}

// A PNG signature and a body of its own, so that every seed has its hash.
inline std::string picture_bytes(std::uint32_t seed) {
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "picture " + std::to_string(seed);
}

class ScanTest : public LibraryTest {
 protected:
  static constexpr std::uint64_t kAhead = 20 * 60 * 1000;

  void SetUp() override {
    LibraryTest::SetUp();
    clock->set_wall_ms(real_now_ms() + kAhead);
    inputs.persons = {{sam, "Sam", {1, 0, std::vector<std::uint8_t>(32, 0)}}};
    fs::create_directories(library / "Sam");
  }

  LibraryConfig scan_config() {
    LibraryConfig c = config();
    c.seams.warm_readers = false;
    c.seams.walk.before_open = [flag = unreadable](const fs::path& folder) {
      return *flag && folder.filename() == "Sam" ? EACCES : 0;
    };
    return c;
  }

  void open_library(std::optional<LibraryConfig> c = std::nullopt) {
    lib.reset();
    auto opened = Library::open_with(c ? std::move(*c) : scan_config(), inputs, false);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    lib.emplace(std::move(opened->library));
  }

  // Opened, with the rebuild of a new index done.
  void open_settled() {
    open_library();
    ASSERT_TRUE(lib->scan(qor_library::scan::Scope::all()).has_value());
    ASSERT_FALSE(lib->rebuilding());
  }

  fs::path put(const std::string& rel, const std::string& bytes) {
    const fs::path p = library / rel;
    fs::create_directories(p.parent_path());
    qor_testkit::write_file(p, bytes);
    return p;
  }

  qor_library::scan::ScanReport scan_all() {
    auto r = lib->scan(qor_library::scan::Scope::all());
    EXPECT_TRUE(r.has_value()) << r.error().debug();
    return r.value_or(qor_library::scan::ScanReport{});
  }

  std::string sql(const std::string& query) { return sqlite3_lines(lib->index_path(), query); }
  void sql_write(const std::string& statements) {
    auto r = qor_testkit::run_command("sqlite3 '" + lib->index_path().string() + "' \"" +
                                      statements + "\"");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Every apply from now on fails inside its transaction, at its end.
  void refuse_applies() {
    sql_write(
        "CREATE TRIGGER refuse_i BEFORE INSERT ON meta WHEN NEW.key = 'scan_generation' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END; "
        "CREATE TRIGGER refuse_u BEFORE UPDATE ON meta WHEN NEW.key = 'scan_generation' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  void allow_applies() { sql_write("DROP TRIGGER refuse_i; DROP TRIGGER refuse_u;"); }

  qor_record::ids::PersonId sam = person_of(7);
  folders::FolderInputs inputs;
  std::shared_ptr<std::atomic<bool>> unreadable = std::make_shared<std::atomic<bool>>(false);
  std::optional<Library> lib;
};

}  // namespace library_test
