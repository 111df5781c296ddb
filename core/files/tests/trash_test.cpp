/*
 * Moves real files into Trash folders built below a temporary directory and checks where each
 * file, its bytes and its info file end up, or that a refused move leaves the original alone. The
 * home Trash is passed in as a value, made by home_trash_from from a path the test picks, so each
 * test decides whether there is one and what stands in its way. Tests that need a second file
 * system mount a tmpfs inside the temporary directory and skip if that is refused. There the
 * TempDir is declared before the TmpfsMount, so the mount is detached before the directory object
 * is destroyed.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "qor/files/trash/platform.hpp"
#include "qor/files/trash/trash.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace trash_test {

using namespace qor_files::trash;
// The file system helpers have a `platform` of their own, which a
// using-directive elsewhere in the same batch can bring in beside this one.
namespace platform = qor_files::trash::platform;
namespace fs = std::filesystem;
using qor_testkit::read_file;
using qor_testkit::TempDir;

namespace {

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  qor_testkit::write_file(p, text);
}

// Checks an info file as a file manager reads it to restore the file.
void expect_trashinfo(const fs::path& info, std::string_view path) {
  const std::string text = read_file(info);
  // Only the shape of the date is checked, since its value depends on when the test runs.
  const std::regex shape(
      "\\[Trash Info\\]\nPath=([^\n]*)\nDeletionDate=\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\n");
  std::smatch m;
  // regex_match must cover the whole text, so an extra line or a missing last newline fails. A
  // failed ASSERT returns from this helper before the empty match is read, but the calling test
  // goes on.
  ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
  EXPECT_EQ(m[1].str(), path);
}

// A tmpfs mounted for one test, unmounted at the end.
class TmpfsMount {
 public:
  // A refused mount is not an error here: the caller asks mounted() and skips with why(). Files
  // must be written after construction, or the mount would hide them.
  explicit TmpfsMount(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m,mode=0755") == 0) {
      mounted_ = true;
    } else {
      // errno is read straight after the failed mount, before another call can change it.
      why_ = std::strerror(errno);
    }
  }
  ~TmpfsMount() {
    // MNT_DETACH takes the mount out of the tree at once, even if something still holds a file on
    // it open. A mount that failed is not undone.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // Changes the flags of the existing mount, so what was written before stays readable. Files a
  // test needs on the volume must therefore be in place before this call.
  bool make_read_only() const {
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace

TEST(TrashNames, Numbered) {
  struct Case {
    std::string_view name;
    unsigned n;
    std::string_view want;
  };
  // Number 1 is the plain name; from 2 on the number goes before the last dot, so "archive.tar.gz"
  // becomes "archive.tar.2.gz". A leading dot does not start an extension (".hidden.3"), while a
  // trailing dot counts as an empty one ("a.2.").
  const Case cases[] = {
      {"photo.jpg", 1, "photo.jpg"},
      {"photo.jpg", 2, "photo.2.jpg"},
      {"archive.tar.gz", 2, "archive.tar.2.gz"},
      {"README", 2, "README.2"},
      {".hidden", 3, ".hidden.3"},
      {"a.", 2, "a.2."},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_name(c.name, c.n), c.want) << c.name << " " << c.n;
}

TEST(TrashHome, FromEnvironmentValues) {
  EXPECT_EQ(platform::home_trash_from("", ""), std::nullopt);
  // Without a home there is no home Trash, even when the data folder is given.
  EXPECT_EQ(platform::home_trash_from("", "/data"), std::nullopt);
  EXPECT_EQ(platform::home_trash_from("/home/a", ""), fs::path("/home/a/.local/share/Trash"));
  EXPECT_EQ(platform::home_trash_from("/home/a", "/data"), fs::path("/data/Trash"));
  // A relative data folder is ignored as if it were empty, and the default below the home is used.
  EXPECT_EQ(platform::home_trash_from("/home/a", "rel"), fs::path("/home/a/.local/share/Trash"));
}

TEST(TrashHome, FileOnTheHomeVolumeGoesToTheHomeTrash) {
  TempDir dir;
  const auto home = platform::home_trash_from((dir.path() / "home").native(), "");
  const fs::path file = dir.path() / "photos" / "Summer at 100%.jpg";
  write_file(file, "bytes");
  // Only the home itself exists; .local/share/Trash does not, so availability has to be answered
  // for folders still to be made.
  fs::create_directories(dir.path() / "home");

  EXPECT_TRUE(platform::available_with(file.parent_path(), home));
  EXPECT_FALSE(fs::exists(*home));  // asking creates nothing

  auto moved = platform::move_to_trash_with(file, home);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_FALSE(fs::exists(file));
  // The file keeps its name unescaped in "files". Only the Path line is percent-encoded: the space
  // becomes %20 and the percent sign itself %25.
  EXPECT_EQ(moved->trashed, *home / "files" / "Summer at 100%.jpg");
  EXPECT_EQ(read_file(moved->trashed), "bytes");
  // The Trash must be private to its owner, mode 0700; the mask leaves out the bits beyond the
  // nine permission bits.
  EXPECT_EQ(fs::status(*home).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string escaped = (dir.path() / "photos").native() + "/Summer%20at%20100%25.jpg";
  expect_trashinfo(*home / "info" / "Summer at 100%.jpg.trashinfo", escaped);
}

TEST(TrashHome, NameClashesGetTheNextNumber) {
  TempDir dir;
  const auto home = platform::home_trash_from((dir.path() / "home").native(), "");
  // Earlier trashed files, one of them with its info file missing.
  write_file(*home / "files" / "photo.jpg", "old 1");
  write_file(*home / "info" / "photo.jpg.trashinfo", "[Trash Info]\n");
  // Number 1 is taken in both folders, number 2 only in "files". The info name for 2 can thus be
  // claimed, but the file cannot go there, so the move has to go on to 3 without replacing "old
  // 2".
  write_file(*home / "files" / "photo.2.jpg", "old 2");
  const fs::path file = dir.path() / "photo.jpg";
  write_file(file, "new");
  auto moved = platform::move_to_trash_with(file, home);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(moved->trashed, *home / "files" / "photo.3.jpg");
  EXPECT_EQ(read_file(*home / "files" / "photo.2.jpg"), "old 2");
  EXPECT_FALSE(
      fs::exists(*home / "info" / "photo.2.jpg.trashinfo"));  // the failed claim was taken back
  expect_trashinfo(*home / "info" / "photo.3.jpg.trashinfo", file.native());
}

TEST(TrashHome, FailuresLeaveTheFileInPlace) {
  TempDir dir;
  const auto home = platform::home_trash_from((dir.path() / "home").native(), "");
  auto missing = platform::move_to_trash_with(dir.path() / "nothing.jpg", home);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), "not_found");
  auto empty = platform::move_to_trash_with("", home);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "cannot make an empty path absolute");

  const fs::path file = dir.path() / "a.jpg";
  write_file(file, "x");
  // Info files alone use up the names from "a.jpg.trashinfo" to "a.1000.jpg.trashinfo", although
  // nothing lies in "files". The move must give up after at most 1000 numbers for this to fail as
  // expected.
  for (unsigned n = 1; n <= 1000; ++n)
    write_file(*home / "info" / (numbered_name("a.jpg", n) + ".trashinfo"), "");
  auto full = platform::move_to_trash_with(file, home);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "no free name in the Trash folder");
  EXPECT_TRUE(fs::exists(file));
}

TEST(TrashVolume, SecondFileSystemUsesItsOwnTrash) {
  TempDir dir;
  TmpfsMount mnt(dir.path() / "mnt");
  if (!mnt.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << mnt.why() << "); needs root";
  const auto home = platform::home_trash_from((dir.path() / "home").native(), "");
  const fs::path file = dir.path() / "mnt" / "card" / "IMG_1.JPG";
  write_file(file, "pic");

  EXPECT_TRUE(platform::available_with(file.parent_path(), home));
  auto moved = platform::move_to_trash_with(file, home);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  const fs::path trash = dir.path() / "mnt" / fmt::format(".Trash-{}", ::getuid());
  EXPECT_EQ(moved->trashed, trash / "files" / "IMG_1.JPG");
  EXPECT_EQ(fs::status(trash).permissions() & fs::perms::all, fs::perms::owner_all);
  // A volume's own Trash records the path from the volume's top, so the
  // entry stays right wherever the volume is mounted next.
  expect_trashinfo(trash / "info" / "IMG_1.JPG.trashinfo", "card/IMG_1.JPG");
  // The home Trash was offered but not used, and nothing was created on the way to it.
  EXPECT_FALSE(fs::exists(*home));
}

TEST(TrashVolume, ReadOnlyVolumeHasNoTrash) {
  TempDir dir;
  TmpfsMount mnt(dir.path() / "mnt");
  if (!mnt.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << mnt.why() << "); needs root";
  const auto home = platform::home_trash_from((dir.path() / "home").native(), "");
  const fs::path file = dir.path() / "mnt" / "IMG_2.JPG";
  write_file(file, "pic");
  // The photo is written before this step because the volume takes no writes afterwards.
  if (!mnt.make_read_only()) GTEST_SKIP() << "cannot make the tmpfs read-only here";

  EXPECT_FALSE(platform::available_with(file.parent_path(), home));
  auto moved = platform::move_to_trash_with(file, home);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().message(), "no Trash folder on this disk");
  EXPECT_EQ(moved.error().code(), "other");
  EXPECT_TRUE(fs::exists(file));
}

TEST(TrashVolume, WithoutHomeEveryFileUsesItsVolumeTrash) {
  TempDir dir;
  const fs::path folder = dir.path() / "f";
  fs::create_directories(folder);
  // x.jpg is not created: choosing a Trash needs only the folder the file would be in.
  const auto chosen = platform::trash_dir_for(folder / "x.jpg", std::nullopt);
  if (!chosen) GTEST_SKIP() << "the top of the temp folder's volume cannot be written by this user";
  EXPECT_EQ(chosen->filename(), fs::path(fmt::format(".Trash-{}", ::getuid())));
  EXPECT_EQ(SystemTrash().describe(), "SystemTrash");
}

// Someone else's link or folder in place of our volume Trash must not
// receive our files: the move fails and the file stays where it was.
TEST(TrashVolume, ALinkOrAForeignFolderInPlaceOfTheVolumeTrashIsRefused) {
  TempDir dir;
  TmpfsMount mnt(dir.path() / "mnt");
  if (!mnt.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << mnt.why() << "); needs root";
  const auto home = platform::home_trash_from((dir.path() / "home").native(), "");
  const fs::path trash = dir.path() / "mnt" / fmt::format(".Trash-{}", ::getuid());
  const fs::path elsewhere = dir.path() / "mnt" / "elsewhere";
  // The link's target has both subfolders and lies on the same volume, so a move that followed the
  // link would succeed. This way the failure shows that the link itself was refused.
  fs::create_directories(elsewhere / "files");
  fs::create_directories(elsewhere / "info");
  const fs::path file = dir.path() / "mnt" / "IMG_3.JPG";
  write_file(file, "pic");

  fs::create_directory_symlink(elsewhere, trash);
  EXPECT_FALSE(platform::available_with(file.parent_path(), home));
  auto moved = platform::move_to_trash_with(file, home);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().message(), "no Trash folder on this disk");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::is_empty(elsewhere / "files"));

  // Removes the link, not the folder it points to, so that a real folder can take its name.
  fs::remove(trash);
  fs::create_directory(trash);
  // Giving the folder to the next user id needs privilege, which a process that could mount
  // normally has. Such a process could write into the folder anyway, so the refusal has to come
  // from the check of the owner.
  ASSERT_EQ(::chown(trash.c_str(), ::getuid() + 1, ::getgid()), 0) << std::strerror(errno);
  moved = platform::move_to_trash_with(file, home);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().message(), "no Trash folder on this disk");
  EXPECT_TRUE(fs::exists(file));

  // Our own folder serves as before.
  ASSERT_EQ(::chown(trash.c_str(), ::getuid(), ::getgid()), 0) << std::strerror(errno);
  moved = platform::move_to_trash_with(file, home);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(moved->trashed, trash / "files" / "IMG_3.JPG");
}

// Links on the way to the home Trash or to the photo folder are followed:
// the file goes to the Trash the file manager shows, and the info file names
// the file's real path, so that restoring puts it back.
TEST(TrashLinks, LinkedHomeAndLinkedPhotoFolderUseTheRealPaths) {
  TempDir dir;
  // The temporary directory may itself be reached through a link; resolving it first lets the
  // expected paths be compared with resolved ones.
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "real-home");
  fs::create_directory_symlink(base / "real-home", base / "home");
  fs::create_directories(base / "photos");
  fs::create_directory_symlink(base / "photos", base / "linked-photos");
  const auto home = platform::home_trash_from((base / "home").native(), "");
  const fs::path file = base / "linked-photos" / "IMG_4.JPG";
  write_file(file, "pic");

  EXPECT_TRUE(platform::available_with(file.parent_path(), home));
  auto moved = platform::move_to_trash_with(file, home);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  const fs::path trash = base / "real-home" / ".local" / "share" / "Trash";
  // The returned path may still run through the "home" link, so it is resolved before comparing.
  EXPECT_EQ(fs::canonical(moved->trashed), trash / "files" / "IMG_4.JPG");
  EXPECT_EQ(read_file(trash / "files" / "IMG_4.JPG"), "pic");
  EXPECT_TRUE(fs::is_symlink(base / "home"));
  expect_trashinfo(trash / "info" / "IMG_4.JPG.trashinfo",
                   (base / "photos" / "IMG_4.JPG").native());
  EXPECT_FALSE(fs::exists(base / "photos" / "IMG_4.JPG"));
}

// A photo folder reached through a link onto another volume goes to that
// volume's Trash at its top (never inside the photo folder), recorded from
// the top.
TEST(TrashLinks, LinkedFolderOntoAnotherVolume) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  TmpfsMount mnt(base / "mnt");
  if (!mnt.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << mnt.why() << "); needs root";
  const auto home = platform::home_trash_from((base / "home").native(), "");
  fs::create_directories(base / "mnt" / "vol" / "Pictures");
  // The link lies on the temporary directory's file system and its target on the tmpfs. The volume
  // must be judged by the target, or the file would be sent to the home Trash.
  fs::create_directory_symlink(base / "mnt" / "vol" / "Pictures", base / "Pictures");
  const fs::path file = base / "Pictures" / "IMG_5.JPG";
  write_file(file, "pic");

  EXPECT_TRUE(platform::available_with(file.parent_path(), home));
  auto moved = platform::move_to_trash_with(file, home);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  const fs::path trash = base / "mnt" / fmt::format(".Trash-{}", ::getuid());
  EXPECT_EQ(moved->trashed, trash / "files" / "IMG_5.JPG");
  expect_trashinfo(trash / "info" / "IMG_5.JPG.trashinfo", "vol/Pictures/IMG_5.JPG");
  // Restoring: the recorded path from the volume's top is the real file's place.
  fs::rename(moved->trashed, base / "mnt" / "vol" / "Pictures" / "IMG_5.JPG");
  EXPECT_EQ(read_file(file), "pic");
  EXPECT_FALSE(fs::exists(base / "home"));
}

TEST(TrashLinks, TheAdministratorsStickyTrashComesFirst) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  TmpfsMount mnt(base / "mnt");
  if (!mnt.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << mnt.why() << "); needs root";
  const fs::path shared = base / "mnt" / ".Trash";
  const fs::path own = base / "mnt" / fmt::format(".Trash-{}", ::getuid());
  const fs::path file = base / "mnt" / "a" / "IMG_6.JPG";
  write_file(file, "pic");

  // Without the sticky bit (or as a link) the shared folder is not trusted.
  fs::create_directories(base / "mnt" / "other");
  fs::create_directory_symlink(base / "mnt" / "other", shared);
  EXPECT_EQ(platform::trash_dir_for(file, std::nullopt), own);
  fs::remove(shared);
  // The mode given at creation is cut by the umask, so chmod then sets the exact bits. The two
  // modes tried differ only in the sticky bit: 0777 is passed over, 01777 is accepted.
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0777);
  EXPECT_EQ(platform::trash_dir_for(file, std::nullopt), own);

  ::chmod(shared.c_str(), 01777);
  // Inside the shared folder each user has a subfolder named by the user id alone, without the
  // ".Trash-" prefix.
  const fs::path mine = shared / fmt::format("{}", ::getuid());
  EXPECT_EQ(platform::trash_dir_for(file, std::nullopt), mine);
  auto moved = platform::move_to_trash_with(file, std::nullopt);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(moved->trashed, mine / "files" / "IMG_6.JPG");
  expect_trashinfo(mine / "info" / "IMG_6.JPG.trashinfo", "a/IMG_6.JPG");
  // Also shows that the earlier trash_dir_for calls, which answered with this path, did not create
  // it.
  EXPECT_FALSE(fs::exists(own));
}

TEST(TrashLinks, NotAvailableWhereTheMoveWouldFail) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path folder = base / "photos";
  fs::create_directories(folder);
  write_file(folder / "IMG_7.JPG", "pic");
  // Something that is not a folder in the way of the home Trash.
  write_file(base / "home-file" / ".local", "not a folder");
  fs::create_directories(base / "home-dangling");
  fs::create_directory_symlink(base / "nowhere", base / "home-dangling" / ".local");
  // A link planted in place of the home Trash itself.
  fs::create_directories(base / "home-link" / ".local" / "share");
  fs::create_directories(base / "elsewhere");
  // Links above the Trash are followed, as with a linked home, but a link in place of the Trash
  // folder itself is refused.
  fs::create_directory_symlink(base / "elsewhere",
                               base / "home-link" / ".local" / "share" / "Trash");
  for (const char* h : {"home-file", "home-dangling", "home-link"}) {
    SCOPED_TRACE(h);
    const auto home = platform::home_trash_from((base / h).native(), "");
    EXPECT_FALSE(platform::available_with(folder, home));
    auto moved = platform::move_to_trash_with(folder / "IMG_7.JPG", home);
    // The cause differs between the three homes, so only the failure is checked, not its text.
    ASSERT_FALSE(moved.has_value());
    EXPECT_TRUE(fs::exists(folder / "IMG_7.JPG"));
  }
  EXPECT_TRUE(fs::is_empty(base / "elsewhere"));

  // A linked folder onto a volume where nothing can be written.
  TmpfsMount mnt(base / "mnt");
  if (!mnt.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << mnt.why() << "); needs root";
  write_file(base / "mnt" / "vol" / "IMG_8.JPG", "pic");
  // The link sits in a writable folder, but the photo lies on the read-only volume and could not
  // be removed from there. Availability must follow the target rather than the link's own place.
  fs::create_directory_symlink(base / "mnt" / "vol", base / "ro-photos");
  if (!mnt.make_read_only()) GTEST_SKIP() << "cannot make the tmpfs read-only here";
  const auto home = platform::home_trash_from((base / "home").native(), "");
  EXPECT_FALSE(platform::available_with(base / "ro-photos", home));
  EXPECT_FALSE(platform::move_to_trash_with(base / "ro-photos" / "IMG_8.JPG", home).has_value());
}

}  // namespace trash_test
