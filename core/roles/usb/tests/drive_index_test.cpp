/*
 * Checks DriveIndex from three sides: its lookups by path, hash and key in memory, its JSON file
 * on disk, and scans of real folders. The scans run partly in temporary folders and partly on test
 * drives, some of which are pulled out during the test. Where it can, a test lets an outside tool
 * such as jq or b3sum judge the result, so that the index is not checked only against itself.
 */
#include "qor/roles/usb/drive_index.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "drive_test_util.hpp"
#include "qor/record/formats/hasher.hpp"

namespace {

using namespace qor_roles::usb;
using namespace usb_test;
using qor_testkit::DriveFs;

Hash32 hash_of(std::string_view bytes) {
  qor_record::crypto::Hasher h;
  h.update(bytes);
  return h.finalize();
}

Hash32 hash_n(std::uint8_t n) {
  Hash32 h;
  h.bytes.fill(n);
  return h;
}

// Gives the paths in the index's own order, which the scan test expects by byte value:
// "2024/.qor", then "2024/Albums", then "2024/a.jpg", since capitals come before small letters.
std::vector<std::string> paths(const DriveIndex& index) {
  std::vector<std::string> out;
  for (const auto& [p, f] : index.files()) out.push_back(p);
  return out;
}

// Scans with a stop flag that stays false and without an expected device, so only tests of those
// two call DriveIndex::scan directly.
std::expected<DriveIndex, MirrorError> scan(const fs::path& root, const DriveIndex& old = {}) {
  std::atomic<bool> stop{false};
  return DriveIndex::scan(root, old, stop);
}

TEST(DriveIndex, MapsAgree) {
  DriveIndex index;
  const Hash32 h = hash_n(1);
  index.insert("2024/b.jpg", {h, 1, 1});
  index.insert("2024/a.jpg", {h, 1, 1});
  index.insert("2024/c.jpg", {hash_n(2), 2, 2});
  // b.jpg went in first, yet a.jpg answers for the shared hash. paths_of_hash further down lists
  // c.jpg before b.jpg, the order in which the two took that hash.
  EXPECT_EQ(index.path_of_hash(h), "2024/a.jpg");
  EXPECT_EQ(index.path_of_key("2024/A.JPG"), "2024/a.jpg");
  EXPECT_EQ(index.remove("2024/a.jpg"), (DriveFile{h, 1, 1}));
  // Removing a.jpg must hand the hash over to the path that is left, and take away only a.jpg's
  // own key.
  EXPECT_EQ(index.path_of_hash(h), "2024/b.jpg");
  EXPECT_EQ(index.path_of_key("2024/A.jpg"), std::nullopt);
  EXPECT_EQ(index.remove("2024/none.jpg"), std::nullopt);
  EXPECT_EQ(index.size(), 2u);
  // A path inserted again moves to its new content.
  index.insert("2024/b.jpg", {hash_n(2), 1, 1});
  EXPECT_EQ(index.path_of_hash(h), std::nullopt);
  EXPECT_EQ(index.paths_of_hash(hash_n(2)), (std::vector<std::string>{"2024/c.jpg", "2024/b.jpg"}));
  // Composed and decomposed names are one key.
  index.insert("Jos\xc3\xa9.jpg", {hash_n(3), 1, 1});
  // The lookup differs from the stored name in case as well as in the accent's form, and the
  // answer is the name as it was stored.
  EXPECT_EQ(index.path_of_key("JOSE\xcc\x81.jpg"), "Jos\xc3\xa9.jpg");
}

TEST(DriveIndex, LoadNeverFails) {
  qor_testkit::TempDir dir("qor-usb");
  const fs::path f = dir.path() / "m.index.json";
  const std::string h = hash_n(7).text();
  struct Case {
    std::string text;
    std::vector<std::string> paths;
  };
  // Whatever the file holds, load gives an index and no error. Damage to the document or a missing
  // member empties it, while a bad hash costs only its own row.
  const Case cases[] = {
      {"", {}},
      {"{\"v\":1,\"files\":[{\"p\":\"a\",\"h\":\"" + h + "\",\"s\":1,\"m\":-5}]}", {"a"}},
      {"{\"v\":2,\"files\":[]}", {}},
      {"{\"v\":1,\"files\":[", {}},
      {"{\"v\":1}", {}},
      {"[1,2]", {}},
      // A row without "m" spoils the whole file.
      {"{\"v\":1,\"files\":[{\"p\":\"a\",\"h\":\"" + h +
           "\",\"s\":1,\"m\":1},{\"p\":\"b\",\"h\":\"" + h + "\",\"s\":1}]}",
       {}},
      // A 63-digit hash leaves only that row out; a path met twice keeps its last row.
      {"{\"v\":1,\"files\":[{\"p\":\"a\",\"h\":\"" + h.substr(1) +
           "\",\"s\":1,\"m\":1},{\"p\":\"b\",\"h\":\"" + h +
           "\",\"s\":1,\"m\":1},{\"p\":\"b\",\"h\":\"" + h + "\",\"s\":9,\"m\":1}]}",
       {"b"}},
  };
  for (const auto& c : cases) {
    // An empty text stands for a missing file, not for a file of length zero.
    if (c.text.empty())
      fs::remove(f);
    else
      put(f, c.text);
    const auto index = DriveIndex::load(f);
    EXPECT_EQ(paths(index), c.paths) << c.text;
  }
  // Reads the file that the last case left behind, so that case must stay last. Of its two rows
  // for "b", the one with size 9 counts.
  EXPECT_EQ(DriveIndex::load(f).get("b")->size, 9u);
  EXPECT_EQ(DriveIndex::load(f).get("b")->hash, hash_n(7));
}

TEST(DriveIndex, SavedFileReadsBackAndPrintsLikeJq) {
  qor_testkit::TempDir dir("qor-usb");
  const auto sfs = safe_fs();
  // Neither "cache" nor "drives" exists yet, so save has to make the parent folders.
  const fs::path f = dir.path() / "cache" / "drives" / "m.index.json";
  DriveIndex empty;
  ASSERT_TRUE(empty.save(f, sfs));
  EXPECT_EQ(qor_testkit::read_file(f), "{\n  \"v\": 1,\n  \"files\": []\n}\n");
  DriveIndex index;
  index.insert("z.jpg", {hash_n(1), 10, -1000});
  index.insert("a/b.jpg", {hash_n(2), 20, 1700000000123});
  ASSERT_TRUE(index.save(f, sfs));
  EXPECT_EQ(DriveIndex::load(f), index);
  // jq prints the file anew and diff compares that with the original, so indentation, spacing and
  // the final line break must match byte for byte.
  const auto jq = qor_testkit::run_command("jq --indent 2 . " + q(f) + " | diff - " + q(f));
  EXPECT_EQ(jq.status, 0) << jq.out << jq.err;
}

TEST(DriveIndex, ScanSkipsWhatIsNoPhotoOfTheMirror) {
  USB_TEST_DRIVE(dir, drive, DriveFs::ext4);
  const fs::path r = drive.point();
  // The names of system files and recycle bins are skipped in any case and at any depth, but
  // ".qor" and "albums" only at the top: "2024/.qor/c.jpg" and "2024/Albums/Trip/b.jpg" are kept.
  for (const char* p :
       {"2024/a.jpg", "2024/.DS_Store", "2024/sub/THUMBS.DB", "Thumbs.db", "$RECYCLE.BIN/x.jpg",
        "2024/$Recycle.Bin/y.jpg", "System Volume Information/z", ".qor/mirror.json",
        "ALBUMS/Trip/a.jpg", "albums/x.jpg", "2024/Albums/Trip/b.jpg", "2024/.qor/c.jpg",
        ".Spotlight-V100/s", "2024/Desktop.ini"})
    put(r / p, p);
  fs::create_symlink(r / "2024" / "a.jpg", r / "2024" / "link.jpg");
  fs::create_directory_symlink(dir.path(), r / "outside");
  // Opening a pipe that has no writer would block, so a scan that tried to read this entry would
  // hang the test.
  ASSERT_EQ(::mkfifo((r / "2024" / "pipe.jpg").c_str(), 0600), 0);
  put(r / std::string("bad\xff.jpg"), "x");
  auto index = scan(r);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(paths(*index),
            (std::vector<std::string>{"2024/.qor/c.jpg", "2024/Albums/Trip/b.jpg", "2024/a.jpg"}));
  EXPECT_EQ(index->get("2024/a.jpg")->hash, hash_of("2024/a.jpg"));
  // Each file holds its own path as content, and "2024/a.jpg" has 10 characters.
  EXPECT_EQ(index->get("2024/a.jpg")->size, 10u);
}

TEST(DriveIndex, UnchangedFilesAreNotReadAgain) {
  USB_TEST_DRIVE(dir, drive, DriveFs::ext4);
  const fs::path r = drive.point();
  put(r / "2024" / "a.jpg", "aaaa");
  put(r / "2024" / "b.jpg", "bbbb");
  const auto first = scan(r);
  ASSERT_TRUE(first);
  // Same size, time put back: the content change is not seen.
  put(r / "2024" / "a.jpg", "AAAA");
  // touch, an outside tool, puts the time back (milliseconds as three digits).
  const std::int64_t ms = first->get("2024/a.jpg")->modified;
  // Three digits are needed: 1700000000045 ms must become 1700000000.045, as .45 would be 450 ms
  // and the file would count as changed.
  ASSERT_EQ(qor_testkit::run_command(fmt::format("touch -d '@{}.{:03}' {}", ms / 1000, ms % 1000,
                                                 q(r / "2024" / "a.jpg")))
                .status,
            0);
  fs::rename(r / "2024" / "b.jpg", r / "2024" / "c.jpg");
  // The old index claims a hash for c.jpg at another size: read again.
  DriveIndex old = *first;
  old.insert("2024/c.jpg", {hash_n(9), 99, 0});
  const auto second = scan(r, old);
  ASSERT_TRUE(second);
  // The file now holds "AAAA", so the hash of "aaaa" can only come from the old index. That is the
  // price of going by path, size and time.
  EXPECT_EQ(second->get("2024/a.jpg")->hash, hash_of("aaaa"));
  EXPECT_EQ(second->get("2024/c.jpg")->hash, hash_of("bbbb"));
  EXPECT_EQ(second->get("2024/b.jpg"), std::nullopt);
}

TEST(DriveIndex, StopFlagEndsTheScanAtTheNextEntry) {
  qor_testkit::TempDir dir("qor-usb");
  for (int i = 0; i < 20; ++i) put(dir.path() / "m" / ("f" + std::to_string(i)), "x");
  // The flag is set before the scan starts. The result is an empty index and not an error, so a
  // caller must look at the flag itself to tell a stopped scan from an empty folder.
  std::atomic<bool> stop{true};
  auto index = DriveIndex::scan(dir.path() / "m", {}, stop);
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->empty());
}

TEST(DriveIndex, APulledOutDriveIsNotPluggedIn) {
  USB_TEST_DRIVE(dir, drive, DriveFs::ext4);
  const fs::path r = drive.point() / "Family Photos";
  put(r / "2024" / "a.jpg", "a");
  struct stat st {};
  ASSERT_EQ(::stat(r.c_str(), &st), 0);
  ASSERT_TRUE(drive.pull_out());
  std::atomic<bool> stop{false};
  // The Mirror folder is gone with the drive.
  auto gone = DriveIndex::scan(r, {}, stop, st.st_dev);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), "not_plugged_in");
  // The drive's root: the mount point is still there, a bare folder of
  // another device.
  ASSERT_TRUE(drive.plug_in());
  // The number is taken afresh, since a drive can get another one when it is plugged in again.
  // Without the comparison, the bare mount point would pass for an empty Mirror.
  ASSERT_EQ(::stat(drive.point().c_str(), &st), 0);
  ASSERT_TRUE(drive.pull_out());
  auto bare = DriveIndex::scan(drive.point(), {}, stop, st.st_dev);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().code(), "not_plugged_in");
}

TEST(DriveIndex, AnUnreadableFolderIsAnIoError) {
  qor_testkit::TempDir dir("qor-usb");
  put(dir.path() / "m" / "2024" / "a.jpg", "a");
  fs::permissions(dir.path() / "m" / "2024", fs::perms::none);
  // The permission bits do not hold root back, so the test first tries whether the folder is
  // really closed to it.
  if (::access((dir.path() / "m" / "2024").c_str(), R_OK) == 0) {
    fs::permissions(dir.path() / "m" / "2024", fs::perms::owner_all);
    GTEST_SKIP() << "root reads every folder; no unreadable folder can be made";
  }
  auto r = scan(dir.path() / "m");
  // Access is given back before the assertions, because a failed ASSERT leaves the test at once
  // and the temporary folder could not be emptied.
  fs::permissions(dir.path() / "m" / "2024", fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "io_error");
}

// On drives filled by cp -r, b3sum checks the index's hashes independently.
class IndexOnEachDrive : public ::testing::TestWithParam<DriveFs> {};

TEST_P(IndexOnEachDrive, HashesCheckWithB3sum) {
  USB_TEST_DRIVE(dir, drive, GetParam());
  const fs::path src = dir.path() / "src";
  // Makes 12 files in the folders 2010 to 2012, from 7 to 11,007 bytes long. The extra file below
  // brings the count to 13.
  for (int i = 0; i < 12; ++i)
    put(src / ("20" + std::to_string(10 + i % 3)) / ("IMG_" + std::to_string(i) + ".jpg"),
        std::string(static_cast<std::size_t>(1000 * i + 7), static_cast<char>('a' + i)));
  // fusefat refuses names beyond ASCII (EPERM).
  put(src / "2010" / (GetParam() == DriveFs::fat32 ? "plain name.jpg" : "Ünïcode name.jpg"), "u");
  const fs::path root = drive.point() / "Family Photos";
  fs::create_directories(root);
  ASSERT_EQ(qor_testkit::run_command("cp -r " + q(src) + "/. " + q(root)).status, 0);
  auto index = scan(root);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(index->size(), 13u);
  const fs::path f = dir.path() / "cache" / "m.index.json";
  ASSERT_TRUE(index->save(f, safe_fs()));
  // jq prints the "hash, two spaces, path" lines that b3sum -c reads. The paths are relative,
  // hence the cd into the Mirror's root.
  const auto check = qor_testkit::run_command(
      "cd " + q(root) + " && jq -r '.files[]|\"\\(.h)  \\(.p)\"' " + q(f) + " | b3sum -c");
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // A second scan over the saved index reads nothing and agrees.
  auto again = scan(root, DriveIndex::load(f));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *index);
}

// Runs the test once per file system and puts its name into the test's name, so a failure shows
// which drive it was.
INSTANTIATE_TEST_SUITE_P(Drives, IndexOnEachDrive,
                         ::testing::Values(DriveFs::ext4, DriveFs::exfat, DriveFs::fat32),
                         [](const auto& info) { return qor_testkit::drive_fs_name(info.param); });

}  // namespace
