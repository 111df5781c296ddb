/*
 * Drives the album folder pass on a real library on disk and checks the result from outside the
 * engine. SetUp opens a library with default options before each test, and everything that goes
 * through lib needs that open library. Tests add originals with photo(), run a pass with sync(),
 * and read the outcome through rows() and album_files(). The expect_consistent check reads the
 * index with sqlite3 and the inodes with stat, so an error in the engine's own reading cannot hide
 * one in its writing.
 */
#pragma once
// A real library in a temporary folder on a file system with hard links,
// photos in a person folder with their file rows, and an independent check
// of the album folders with the stat and sqlite3 tools.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qor/album/folders/sync.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/files/hash.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/index/file_rows.hpp"
#include "qor/library/qordir/family_json.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/library/qordir/settings.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace albumdirs_test {

namespace fs = std::filesystem;
using namespace qor_album::folders;
using qor_library::core::Library;
using qor_record::ids::Hash32;

// The defaults give a library that makes hard links. Changing one field is enough to stop that:
// the role "viewer", the file system "exfat" or the setting turned off.
struct LibraryOptions {
  std::string role = "photo_home";
  std::string fs = "ext4";
  bool album_folders = true;
};

// Single quotes keep spaces and brackets, as in "IMG_1 (2).jpg", from being read by the shell. The
// path itself must hold no single quote, since none is escaped here.
inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

class AlbumDirsTest : public ::testing::Test {
 protected:
  // The log capture is shared by the tests of one process, so it is emptied first; otherwise
  // logged() would also count events of earlier tests.
  void SetUp() override {
    qor_testkit::LogCapture::get().clear();
    open_library({});
  }

  // May be called again within a test to reopen the same folder with other options. The old
  // library is closed first, before its files are rewritten. Photos already on disk stay.
  void open_library(const LibraryOptions& options) {
    lib.reset();
    fs::create_directories(paths.root);
    qor_library::qordir::FamilyJson f;
    f.family = "fmzxw6ytboi4dqnrrgq3tonjzga";
    f.genesis = "9f2c";
    f.root_key = "rk-1";
    f.family_name = "Family";
    f.device = me.text();
    f.role = options.role;
    f.folder_instance = "0123456789abcdef0fedcba987654321";
    f.created_ms = 1'780'000'000'000;
    f.key_ref = nullptr;
    f.fs = options.fs;
    // Stays "none" whatever the options are, yet passes with the default options do make links, so
    // this stored word alone does not turn them off.
    f.album_folders = "none";
    f.app_version = "0.1.0";
    f.written_ms = 1'780'000'000'500;
    ASSERT_TRUE(sfs.write_json(paths.family_json, f).has_value());
    qor_library::qordir::Settings settings;
    settings.album_folders = options.album_folders;
    ASSERT_TRUE(sfs.write_json(paths.settings_json, settings).has_value());
    qor_library::core::LibraryConfig c;
    c.photo_folder = library;
    c.engine_version = "test";
    c.clock = clock;
    c.host = "test-host";
    c.device = me;
    c.known = true;
    c.seams.warm_readers = false;
    auto opened = Library::open_with(std::move(c), {}, false);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    lib.emplace(opened->library);
  }

  // A photo file in Alice's folder with its present file row.
  Hash32 photo(const std::string& rel_path, const std::string& bytes) {
    const fs::path path = library / rel_path;
    fs::create_directories(path.parent_path());
    qor_testkit::write_file(path, bytes);
    // Hashed from the file on disk, so the row and the returned value both describe what was
    // really written.
    const Hash32 hash = qor_files::hash_file(path).value().hash;
    qor_library::index::FileRow row;
    row.rel_path = rel_path;
    row.area = qor_library::index::file_area::kPersonFolder;
    row.size = bytes.size();
    row.hash = hash;
    row.state = qor_library::index::file_state::kPresent;
    auto id = lib->with_index([&](qor_library::index::Index& ix) { return ix.insert_file(row); });
    EXPECT_TRUE(id.has_value());
    return hash;
  }

  // On an error the test is marked failed and gets an empty report, so it runs on to its later
  // checks instead of throwing here.
  AlbumSync sync(const std::vector<AlbumFolder>& albums) {
    auto r = sync_album_folders(*lib, albums);
    EXPECT_TRUE(r.has_value()) << r.error().debug();
    return r.value_or(AlbumSync{});
  }

  std::vector<qor_library::index::AlbumLinkRow> rows() {
    return lib->with_index([](qor_library::index::Index& ix) { return ix.album_links(); }).value();
  }

  // Every file (not folder) below "Albums", relative to the library.
  std::set<std::string> album_files() {
    std::set<std::string> out;
    // The iterator would throw on a missing folder, and before the first link there is none. Empty
    // folders do not show in the result either, so tests check those with fs::exists.
    if (!fs::exists(library / "Albums")) return out;
    for (const auto& e : fs::recursive_directory_iterator(library / "Albums")) {
      if (!e.is_directory()) out.insert(fs::relative(e.path(), library).string());
    }
    return out;
  }

  // Uses lstat, so a symbolic link is described itself and not its target. A missing path gives
  // {0, 0}, which makes two missing paths compare equal.
  static std::pair<ino_t, nlink_t> inode(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {0, 0};
    return {st.st_ino, st.st_nlink};
  }

  // The album link rows as the sqlite3 tool reads them: path -> hash hex.
  std::map<std::string, std::string> sqlite_rows() {
    auto r = qor_testkit::run_command("sqlite3 -separator '|' " + quoted(lib->index_path()) +
                                      " 'SELECT rel_path, lower(hex(hash)) FROM album_links'");
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      // Split at the last bar, because a file name may hold one but hex digits cannot:
      // "Albums/a|b.jpg|9f" gives the path "Albums/a|b.jpg".
      const auto bar = line.rfind('|');
      out[line.substr(0, bar)] = line.substr(bar + 1);
    }
    return out;
  }

  // The lowest id wins when several originals share a hash. With no matching row the result is
  // empty, and expect_consistent then compares against the library folder itself, whose inode no
  // entry has.
  std::string sqlite_original(const std::string& hash_hex) {
    auto r =
        qor_testkit::run_command("sqlite3 " + quoted(lib->index_path()) +
                                 " \"SELECT rel_path FROM files WHERE lower(hex(hash)) = '" +
                                 hash_hex + "' AND area = 1 AND state = 1 ORDER BY id LIMIT 1\"");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // `stat -c '%i %h'` of a path.
  static std::string stat_tool(const fs::path& p) {
    auto r = qor_testkit::run_command("stat -c '%i %h' " + quoted(p));
    return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : std::string();
  }

  // The album folders agree with the rows: every row's entry is a second
  // link of its photo's original (or one of `copies`, equal copies taken
  // as entries), and the files under "Albums" are exactly the rows' paths
  // and `others` (files the test put there).
  void expect_consistent(const std::set<std::string>& others = {},
                         const std::set<std::string>& copies = {}) {
    const auto listed = sqlite_rows();
    std::set<std::string> expected_files = others;
    for (const auto& [rel, hash_hex] : listed) {
      SCOPED_TRACE(rel);
      expected_files.insert(rel);
      // An adopted copy has an inode of its own, so only its path is checked.
      if (copies.contains(rel)) continue;
      const std::string entry = stat_tool(library / rel);
      const std::string source = stat_tool(library / sqlite_original(hash_hex));
      ASSERT_FALSE(entry.empty());
      ASSERT_FALSE(source.empty());
      std::istringstream e(entry), s(source);
      unsigned long long entry_ino = 0, entry_links = 0, source_ino = 0, source_links = 0;
      e >> entry_ino >> entry_links;
      s >> source_ino >> source_links;
      EXPECT_EQ(entry_ino, source_ino);
      // At least two and not exactly two: a photo in two albums has three links, its original and
      // one entry in each.
      EXPECT_GE(entry_links, 2u);
    }
    // Comparing whole sets catches both a row without a file and a file that neither a row nor the
    // test accounts for.
    EXPECT_EQ(album_files(), expected_files);
  }

  // A statement on the index file through the sqlite3 tool.
  void sql(const std::string& statement) {
    // The statement stands in double quotes for the shell, so it can hold SQL strings in single
    // quotes but no double quotes.
    const auto r =
        qor_testkit::run_command("sqlite3 " + quoted(lib->index_path()) + " \"" + statement + "\"");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  static std::vector<qor_testkit::LoggedEvent> logged(std::string_view message) {
    return qor_testkit::LogCapture::get().with_message(message);
  }

  // The order of the members matters. Each is built from those above it, library from dir and
  // paths from library, and lib comes last so that it is closed before the temporary folder goes.
  qor_testkit::TempDir dir{"qor-albumdirs"};
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  qor_files::SafeFs sfs = qor_files::SafeFs::make(clock);
  fs::path library = dir.path() / "Photos";
  qor_library::qordir::QorPaths paths{library};
  qor_record::ids::DeviceId me = [] {
    qor_record::ids::DeviceId d;
    d.bytes.fill(1);
    return d;
  }();
  std::optional<Library> lib;
};

}  // namespace albumdirs_test
