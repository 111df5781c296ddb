/*
 * Checks opening a library: which folders are refused, what open writes to the family file, how
 * long the folder lock lasts and which states survive a reopen. The tests prepare the folder on
 * disk, open it, and then look from outside through folder snapshots, file times or the flock
 * command. Where a test opens several times, the earlier handles end with their block, because an
 * open is refused while another handle holds the lock.
 */
#include <sys/wait.h>

#include <cstdlib>

#include "library_fixture.hpp"
#include "qor/library/core/folder_checks.hpp"
#include "qor/library/qordir/app_config.hpp"
#include "qor/testkit/files.hpp"

using namespace library_test;

namespace {

// Every file below the folder with its size, to show that nothing changed.
std::map<std::string, std::uintmax_t> tree(const fs::path& root) {
  std::map<std::string, std::uintmax_t> out;
  // The directory iterator throws on a missing root, so that case gives an empty map. Folders are
  // entered with size 0.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out[fs::relative(e.path(), root).string()] = e.is_regular_file() ? e.file_size() : 0;
  }
  return out;
}

// Gives 0 when the lock was free and non-zero when it is held; -n makes flock give up at once
// instead of waiting. The command runs in a process of its own, and system() returns a wait status
// from which the exit code must be taken. The path stands in single quotes, so it must not contain
// one.
int flock_exit(const fs::path& lock) {
  const std::string cmd = "flock -n '" + lock.string() + "' true";
  return WEXITSTATUS(std::system(cmd.c_str()));
}

}  // namespace

TEST_F(LibraryTest, EachUnusableFolderGivesItsWordAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void()> make;
    bool known;
    std::string_view word;
  };
  const std::vector<Case> cases = {
      {"empty folder",
       [&] {
         fs::remove_all(library);
         fs::create_directories(library);
       },
       false, "not_set_up"},
      {"other device", [&] { write_family(family_of(device(2))); }, false, "other_device"},
      {"hidden folder without family.json", [&] { fs::remove(paths.family_json); }, false,
       "qor_deleted"},
      {"mirror drive", [&] { qor_testkit::write_file(paths.root / "mirror.json", "{}"); }, false,
       "mirror_drive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a whole folder with a valid family file, so the one thing that make()
    // changes decides the answer.
    fs::remove_all(library);
    fs::create_directories(paths.root);
    write_family(family_of(me));
    c.make();
    // Taken after make() and before open, so any difference later is the work of the refused open.
    const auto before = tree(library);
    auto cfg = config();
    cfg.known = c.known;
    auto r = open(std::move(cfg));
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().get_if<IndexError::Unusable>(), nullptr) << r.error().debug();
    EXPECT_EQ(r.error().code(), c.word);
    EXPECT_EQ(tree(library), before);
  }
}

// A viewer gets "copy" on any file system listed. The other roles get "none" on exfat, fat32 and
// network, and "hardlink" on ext4 if the link test succeeds.
TEST_F(LibraryTest, AlbumFolderKindByRoleAndFileSystem) {
  struct Case {
    const char* role;
    const char* fs;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"viewer", "ext4", "copy"},        {"viewer", "exfat", "copy"},
      {"photo_home", "exfat", "none"},   {"mirror", "fat32", "none"},
      {"photo_home", "network", "none"}, {"photo_home", "ext4", "hardlink"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " on " + c.fs);
    auto f = family_of(me);
    f.role = c.role;
    f.fs = c.fs;
    // The Viewer's answer comes without the link test: a blocked tmp
    // folder would make it "none".
    qor_testkit::write_file(library / "blocker", "a file");
    // Nothing can be created below "blocker", as it is a file. Only photo_home on ext4 needs the
    // link test, so it alone falls from "hardlink" to "none"; the other rows keep their answer.
    EXPECT_EQ(album_folders_kind(f, library / "blocker" / "tmp"),
              std::string(c.role) == "viewer" || std::string(c.fs) != "ext4" ? c.expected : "none");
    EXPECT_EQ(album_folders_kind(f, paths.tmp), c.expected);
    // The link test must clean up after itself when it succeeds as well.
    EXPECT_FALSE(fs::exists(paths.tmp / "linktest-a"));
  }
}

TEST_F(LibraryTest, StaleLinkTestIsHandledAndFamilyRewrittenOnlyOnChange) {
  fs::create_directories(paths.tmp);
  // A leftover from an interrupted test: a hard link cannot be made over an existing name, so
  // without handling it the answer would wrongly be "none".
  qor_testkit::write_file(paths.tmp / "linktest-b", "old");
  clock->set_wall_ms(1'790'000'000'000);
  {
    auto r = open();
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(r->library.album_folders(), "hardlink");
  }
  EXPECT_FALSE(fs::exists(paths.tmp / "linktest-a"));
  EXPECT_FALSE(fs::exists(paths.tmp / "linktest-b"));
  auto f = read_family();
  EXPECT_EQ(f.album_folders, "hardlink");
  EXPECT_EQ(f.written_ms, 1'790'000'000'000u);

  // Same kind: the file is left as it is.
  clock->set_wall_ms(1'800'000'000'000);
  // Together with the later wall clock this shows a rewrite in two ways: by the stamp inside the
  // file and by the file's own time.
  const auto mtime = fs::last_write_time(paths.family_json);
  {
    auto r = open();
    ASSERT_TRUE(r.has_value()) << r.error().debug();
  }
  EXPECT_EQ(read_family().written_ms, 1'790'000'000'000u);
  EXPECT_EQ(fs::last_write_time(paths.family_json), mtime);
}

TEST_F(LibraryTest, LockIsHeldWhileOpenAndReleasedWithTheLastHandle) {
  auto opened = open();
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  // Moved into an optional so that the handle can be dropped in mid-test.
  std::optional<Opened> first(std::move(*opened));
  auto second = open();
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().get_if<IndexError::Locked>(), nullptr) << second.error().debug();
  EXPECT_NE(flock_exit(paths.lock), 0);

  WeakLibrary weak = first->library.downgrade();
  // The upgrade makes a second full handle, which must keep the library open after the first one
  // goes.
  std::optional<Library> clone = weak.upgrade();
  ASSERT_TRUE(clone.has_value());
  first.reset();
  EXPECT_FALSE(weak.is_closed());
  clone.reset();
  // With the last full handle gone, a weak handle can no longer bring the library back.
  EXPECT_FALSE(weak.upgrade().has_value());
  EXPECT_TRUE(weak.is_closed());
  EXPECT_EQ(flock_exit(paths.lock), 0);
}

TEST_F(LibraryTest, ErrorAfterTheLockReleasesIt) {
  auto cfg = config();
  // A non-zero value makes the named step fail; 0 lets the other steps pass. By then the lock is
  // already taken, so the error path has to give it back.
  cfg.seams.index.fault = [](std::string_view step) { return step == "create commit" ? 10 : 0; };
  auto failed = open(std::move(cfg));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().get_if<IndexError::Sqlite>(), nullptr) << failed.error().debug();
  EXPECT_EQ(flock_exit(paths.lock), 0);
  auto again = open();
  ASSERT_TRUE(again.has_value()) << again.error().debug();
}

TEST_F(LibraryTest, LastHandleDroppedOnAnotherThread) {
  auto opened = open();
  ASSERT_TRUE(opened.has_value());
  std::optional<Opened> r(std::move(*opened));
  WeakLibrary weak = r->library.downgrade();
  // The thread gets a copy of the handle and moves it into a local that ends there. Either thread
  // may drop the last handle, and the library must be closed after the join in both cases.
  std::thread t([lib = r->library]() mutable { auto gone = std::move(lib); });
  r.reset();
  t.join();
  EXPECT_TRUE(weak.is_closed());
}

// Four opens of one folder: what one block writes to the index is what the next open must read
// back.
TEST_F(LibraryTest, RebuildingAndTheMassGuardAtOpen) {
  {
    auto r = open();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->report.created);
    EXPECT_TRUE(r->library.rebuilding());
    EXPECT_FALSE(r->library.mass_guard_tripped());
  }
  {
    auto r = open();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->report.created);
    ASSERT_TRUE(r->library
                    .with_index([](qor_library::index::Index& ix) {
                      return ix.set_meta("rebuild_unfinished", "0");
                    })
                    .has_value());
  }
  {
    auto r = open();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->library.rebuilding());
    ASSERT_TRUE(r->library
                    .with_index([](qor_library::index::Index& ix) {
                      return ix.set_meta("rebuild_unfinished", "1");
                    })
                    .has_value());
    ASSERT_TRUE(r->library
                    .with_index([](qor_library::index::Index& ix) {
                      // An unanswered report of this kind makes the next open start with the guard
                      // tripped.
                      return ix.add_report(4, std::nullopt, std::nullopt, 5);
                    })
                    .has_value());
  }
  auto r = open();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->library.rebuilding());
  EXPECT_TRUE(r->library.mass_guard_tripped());
}

TEST_F(LibraryTest, RememberInKeepsTheAcceptedTerms) {
  auto r = open();
  ASSERT_TRUE(r.has_value());
  const fs::path app = dir.path() / "app";
  // Every field differs from the open library's, so the checks can tell replaced values from kept
  // ones: folder, device and instance change, while the two terms fields stay.
  qor_library::qordir::AppConfig old{"/old", "dX", "i", "2026-01-01", 77};
  ASSERT_TRUE(qor_library::qordir::write_app_config(app, old, sfs).has_value());
  ASSERT_TRUE(r->library.remember_in(app).has_value());
  auto now = qor_library::qordir::read_app_config(app).value().value();
  EXPECT_EQ(now.main_folder, library.string());
  EXPECT_EQ(now.device, me.text());
  EXPECT_EQ(now.folder_instance, "0123456789abcdef0fedcba987654321");
  EXPECT_EQ(now.terms_version, "2026-01-01");
  EXPECT_EQ(now.terms_accepted_ms, 77u);
}
