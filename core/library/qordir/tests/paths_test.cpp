/*
 * Checks the layout of the hidden .qor folder and the two QorPaths methods that work on it. The
 * constructor only puts names together; ensure() makes the folders and marker files, and
 * remove_leftover_tmp() clears what interrupted writes left. Several tests care about what is not
 * done: a second ensure() writes nothing, foreign marker texts stay, and only certain .tmp files
 * go. A step hook on sfs counts the writing steps to prove it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "fixture.hpp"
#include "qor/library/qordir/paths.hpp"

using namespace qor_library::qordir;
using namespace qordir_test;
using qor_files::error::IndexError;
using qor_testkit::read_file;
using qor_testkit::write_file;

namespace {

// Tells a replaced file from an untouched one even when the text is the same. A failed lstat gives
// 0, so two missing files would compare equal; use it on files known to exist.
ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Notes each folder it is asked to exclude and then fails, so one object shows both what ensure()
// asks for and how it takes a failure.
class CountingExclusion final : public BackupExclusion {
 public:
  bool is_excluded(const fs::path&) const override { return false; }
  std::expected<void, std::error_code> exclude(const fs::path& folder) const override {
    excluded.insert(folder);
    return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  }
  // Mutable because exclude() is const in the interface. Being a set, it does not show how often a
  // folder was passed.
  mutable std::set<fs::path> excluded;
};

}  // namespace

TEST(QorPaths, NamesEveryPartOfTheTree) {
  const QorPaths p("/lib");
  EXPECT_EQ(p.library, "/lib");
  EXPECT_EQ(p.root, "/lib/.qor");
  EXPECT_EQ(p.log, "/lib/.qor/log");
  EXPECT_EQ(p.previews, "/lib/.qor/previews");
  EXPECT_EQ(p.cache, "/lib/.qor/cache");
  EXPECT_EQ(p.tmp, "/lib/.qor/cache/tmp");
  EXPECT_EQ(p.incoming, "/lib/.qor/incoming");
  EXPECT_EQ(p.carry, "/lib/.qor/carry");
  EXPECT_EQ(p.index, "/lib/.qor/cache/index.sqlite");
  EXPECT_EQ(p.family_json, "/lib/.qor/family.json");
  EXPECT_EQ(p.settings_json, "/lib/.qor/settings.json");
  EXPECT_EQ(p.deleted_here, "/lib/.qor/deleted-here.json");
  EXPECT_EQ(p.folder_renames, "/lib/.qor/folder-renames.json");
  EXPECT_EQ(p.received, "/lib/.qor/received.jsonl");
  EXPECT_EQ(p.lock, "/lib/.qor/lock");
  EXPECT_EQ(p.readme, "/lib/.qor/README.txt");
  // With a second argument the index file lies directly in that folder and not below the cache.
  EXPECT_EQ(QorPaths("/lib", fs::path("/fast/idx")).index, "/fast/idx/index.sqlite");
}

TEST_F(QordirTest, EnsureMakesTheTreeOnceAndLeavesForeignMarkers) {
  // The hook runs for the steps of sfs and returns an empty error code, which lets each step go
  // on. Writes made by the test itself with write_file are not counted.
  std::atomic<int> steps = 0;
  const auto counted = sfs.with_step_hook([&](std::string_view, const fs::path&) {
    ++steps;
    return std::error_code();
  });
  // This remove takes an empty folder only and throws on a full one, so nothing may be put into
  // the hidden folder before this point.
  fs::remove(paths.root);
  ASSERT_TRUE(paths.ensure(counted).has_value());
  for (const auto& d :
       {paths.root, paths.log, paths.previews, paths.cache, paths.tmp, paths.incoming}) {
    EXPECT_TRUE(fs::is_directory(d)) << d;
  }
  // The tree has a name for this folder, but ensure() does not make it.
  EXPECT_FALSE(fs::exists(paths.carry));
  EXPECT_EQ(read_file(paths.cache / "CACHEDIR.TAG"),
            "Signature: 8a477f597d28d172789f06886806bc55\n"
            "# This file marks the Quorrel cache. Backup tools may skip this folder; the app "
            "rebuilds it.\n");
  EXPECT_EQ(read_file(paths.readme),
            "This folder holds your family record and the app's working files. Do not delete, move "
            "or change it. "
            "Your photos are in the other folders.\n");
  // Proves that the hook is really called; without it the zeros below would mean nothing.
  EXPECT_GT(steps.load(), 0);

  // A second run on a whole tree writes nothing.
  const ino_t tag = inode(paths.cache / "CACHEDIR.TAG");
  const ino_t readme = inode(paths.readme);
  steps = 0;
  ASSERT_TRUE(paths.ensure(counted).has_value());
  EXPECT_EQ(steps.load(), 0);
  EXPECT_EQ(inode(paths.cache / "CACHEDIR.TAG"), tag);
  EXPECT_EQ(inode(paths.readme), readme);

  // Markers with someone else's text stay as they are.
  write_file(paths.cache / "CACHEDIR.TAG",
             "Signature: 8a477f597d28d172789f06886806bc55\n# theirs\n");
  write_file(paths.readme, "mine\n");
  ASSERT_TRUE(paths.ensure(counted).has_value());
  // The counter was last reset before the second run, so zero here covers both the second and the
  // third.
  EXPECT_EQ(steps.load(), 0);
  EXPECT_EQ(read_file(paths.cache / "CACHEDIR.TAG"),
            "Signature: 8a477f597d28d172789f06886806bc55\n# theirs\n");
  EXPECT_EQ(read_file(paths.readme), "mine\n");
}

TEST_F(QordirTest, BackupToolsSkipTheCache) {
  ASSERT_TRUE(paths.ensure(sfs).has_value());
  // One file inside the cache that must stay out of the archive, and two outside that must be in
  // it.
  write_file(paths.cache / "big.bin", "cache");
  write_file(paths.family_json, "{}");
  write_file(library / "IMG_0001.JPG", "photo");
  const fs::path archive = dir.path() / "backup.tar";
  // With this option GNU tar leaves out the contents of a folder that has a valid CACHEDIR.TAG,
  // but still stores the folder and the tag. The checks below therefore look for files in the
  // cache and not for the cache itself.
  ASSERT_EQ(run("tar --exclude-caches -C '" + dir.path().string() + "' -cf '" + archive.string() +
                "' Photos"),
            0);
  const fs::path listing = dir.path() / "list.txt";
  ASSERT_EQ(run("tar -tf '" + archive.string() + "' > '" + listing.string() + "'"), 0);
  const std::string names = read_file(listing);
  // The files that must be there are checked too, or an empty archive would pass.
  EXPECT_NE(names.find("Photos/IMG_0001.JPG"), std::string::npos) << names;
  EXPECT_NE(names.find("Photos/.qor/family.json"), std::string::npos) << names;
  EXPECT_EQ(names.find("big.bin"), std::string::npos) << names;
  EXPECT_EQ(names.find("cache/tmp"), std::string::npos) << names;
}

TEST_F(QordirTest, EnsureWithAnIndexFolder) {
  const fs::path index_folder = dir.path() / "fast" / "index";
  // Neither "fast" nor "index" exists yet, so ensure() has to make both levels.
  const QorPaths p(library, index_folder);
  ASSERT_TRUE(p.ensure(sfs).has_value());
  EXPECT_TRUE(fs::is_directory(index_folder));
  EXPECT_EQ(p.index, index_folder / "index.sqlite");
  EXPECT_TRUE(fs::exists(p.cache / "CACHEDIR.TAG"));
}

TEST_F(QordirTest, AFailedBackupMarkOnlyWarns) {
  CountingExclusion backups;
  ASSERT_TRUE(paths.ensure(sfs, backups).has_value());
  // Only the cache is offered for exclusion, never the hidden folder as a whole, which also holds
  // the family record.
  EXPECT_EQ(backups.excluded, std::set<fs::path>{paths.cache});
  EXPECT_TRUE(fs::exists(paths.readme));
  // Linux leaves the cache to its tag: the system hook sets nothing.
  EXPECT_TRUE(system_backup_exclusion().is_excluded(paths.cache));
}

TEST_F(QordirTest, EnsureStopsAtAFolderItCannotMake) {
  // Takes the place of the log folder. The error must name this path, and the file must survive.
  write_file(paths.root / "log", "a file where a folder belongs");
  auto r = paths.ensure(sfs);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().get_if<IndexError::Io>(), nullptr);
  EXPECT_EQ(r.error().get_if<IndexError::Io>()->path, paths.log);
  // The readme would have been made by a complete run, so its absence shows that ensure() gave up
  // at the log folder.
  EXPECT_FALSE(fs::exists(paths.readme));
  EXPECT_EQ(read_file(paths.root / "log"), "a file where a folder belongs");
}

TEST_F(QordirTest, LeftoverTmpFilesOfSafeWritesGo) {
  ASSERT_TRUE(paths.ensure(sfs).has_value());
  // The first two files are leftovers and must go. The rest look similar but stay: a file in the
  // tmp folder, a folder, a name without a dot, a hidden file whose name is all there is before
  // any extension, and a symbolic link.
  write_file(paths.root / "family.json.tmp", "half");
  write_file(paths.cache / "index.sqlite.tmp", "half");
  write_file(paths.tmp / "x.tmp", "work in progress");
  fs::create_directory(paths.root / "y.tmp");
  write_file(paths.root / "tmp", "no extension");
  write_file(paths.root / ".tmp", "a hidden file, no extension");
  fs::create_symlink(paths.readme, paths.root / "z.tmp");

  auto removed = paths.remove_leftover_tmp(sfs);
  ASSERT_TRUE(removed.has_value()) << removed.error().debug();
  // One from the hidden folder itself and one from the cache; files deeper down are not counted.
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(fs::exists(paths.root / "family.json.tmp"));
  EXPECT_FALSE(fs::exists(paths.cache / "index.sqlite.tmp"));
  EXPECT_TRUE(fs::exists(paths.tmp / "x.tmp"));
  EXPECT_TRUE(fs::is_directory(paths.root / "y.tmp"));
  EXPECT_TRUE(fs::exists(paths.root / "tmp"));
  EXPECT_TRUE(fs::exists(paths.root / ".tmp"));
  EXPECT_TRUE(fs::is_symlink(paths.root / "z.tmp"));
  // Removals are noted as the app's own changes, just as its writes are.
  EXPECT_TRUE(sfs.own_changes()->is_own(paths.root / "family.json.tmp"));

  // Nothing left: nothing to do, and a hidden folder that is not there is
  // skipped.
  EXPECT_EQ(paths.remove_leftover_tmp(sfs).value(), 0u);
  EXPECT_EQ(QorPaths(dir.path() / "nowhere").remove_leftover_tmp(sfs).value(), 0u);
}
