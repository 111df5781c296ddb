/*
 * Runs the file key store on a real temporary folder and checks the result on the disk itself:
 * names, modes and contents. An item lives in its own file, device.key or recovery-pending.key,
 * next to lost copies (.lost-N) and temporary files (.tmp) that the store must keep apart. The
 * fixture does not make the keys folder, so a test either lets a store or create call make it or
 * builds it by hand to plant a bad state. Failures are compared by their text, since other code
 * classifies these texts.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "qor/clock/clock.hpp"
#include "qor/keystore/file_store.hpp"
#include "temp_dir.hpp"

namespace ks = qor_keystore;
using keystore_test::bytes_of;
using keystore_test::mode_of;
using keystore_test::read_file;
using keystore_test::TempDir;
using keystore_test::write_file;
using ks::KeyItem;
using ks::linux::FileKeyStore;
namespace fs = std::filesystem;

namespace {

// Copies by length, so a zero byte in the key does not cut the text short.
std::string text_of(const qor_crypto::SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class FileStoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Two levels below tmp, so that a test can also see whether the parent folder was made.
  fs::path keys = tmp.path() / "app" / "keys";
  FileKeyStore store{keys};
  std::vector<std::uint8_t> first = bytes_of("first bytes");
  std::vector<std::uint8_t> second = bytes_of("second");
};

// A missing folder means "no items", not a failure: load succeeds with nothing, and deleting or
// setting aside nothing succeeds too. None of these calls may make the folder, which is why the
// check at the end looks at its parent.
TEST_F(FileStoreTest, NothingIsLoadedOrMadeWithoutTheFolder) {
  for (KeyItem item : ks::kKeyItems) {
    auto loaded = store.load(item);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_FALSE(loaded->has_value());
    EXPECT_TRUE(store.delete_item(item).has_value());
    EXPECT_TRUE(store.set_aside(item, 5).has_value());
  }
  EXPECT_TRUE(store.clean_up().has_value());
  EXPECT_FALSE(fs::exists(tmp.path() / "app"));
}

TEST_F(FileStoreTest, StoreMakesAPrivateFolderAndFile) {
  ASSERT_TRUE(store.store(KeyItem::DeviceRoot, first).has_value());
  EXPECT_EQ(mode_of(keys), 0700u);
  EXPECT_EQ(mode_of(keys / "device.key"), 0600u);
  EXPECT_EQ(read_file(keys / "device.key"), "first bytes");
  auto loaded = store.load(KeyItem::DeviceRoot);
  // The result may be a success and still hold no item, so both layers are tested before the
  // double dereference.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(text_of(**loaded), "first bytes");
  // Storing one item must not bring the other one's file into being.
  EXPECT_FALSE(fs::exists(keys / "recovery-pending.key"));
  ASSERT_TRUE(store.store(KeyItem::RecoveryPending, second).has_value());
  EXPECT_EQ(read_file(keys / "recovery-pending.key"), "second");
}

// A folder of the user's own that is open to others is repaired, not refused. A load that finds no
// key is enough for that, so the mode is already right before a key is written.
TEST_F(FileStoreTest, AnOpenFolderIsClosedByTheFirstLook) {
  fs::create_directories(keys);
  ::chmod(keys.c_str(), 0755);
  ASSERT_TRUE(store.load(KeyItem::DeviceRoot).has_value());
  EXPECT_EQ(mode_of(keys), 0700u);
}

TEST_F(FileStoreTest, CreateNeverReplacesStoreDoes) {
  auto made = store.create(KeyItem::DeviceRoot, first);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // False means that this call made the file. The second create returns true, for "already there",
  // and leaves the first bytes alone; both are successes, so a caller has to look at the value.
  EXPECT_FALSE(*made);
  auto again = store.create(KeyItem::DeviceRoot, second);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again);
  EXPECT_EQ(read_file(keys / "device.key"), "first bytes");
  EXPECT_EQ(mode_of(keys / "device.key"), 0600u);
  ASSERT_TRUE(store.store(KeyItem::DeviceRoot, second).has_value());
  EXPECT_EQ(read_file(keys / "device.key"), "second");
  // No temporary file is left by any of them.
  EXPECT_EQ(std::distance(fs::directory_iterator(keys), fs::directory_iterator()), 1);
}

TEST_F(FileStoreTest, DeleteRemovesOnlyItsItem) {
  ASSERT_TRUE(store.store(KeyItem::DeviceRoot, first).has_value());
  ASSERT_TRUE(store.store(KeyItem::RecoveryPending, second).has_value());
  ASSERT_TRUE(store.delete_item(KeyItem::RecoveryPending).has_value());
  EXPECT_FALSE(fs::exists(keys / "recovery-pending.key"));
  EXPECT_TRUE(fs::exists(keys / "device.key"));
  // Deleting what is already gone succeeds, so a delete can be repeated.
  EXPECT_TRUE(store.delete_item(KeyItem::RecoveryPending).has_value());
}

// A folder that is present but wrong must stop all six operations, the deleting ones too, with the
// same text. This differs from a missing folder, where load, delete, set aside and clean up
// succeed.
TEST_F(FileStoreTest, FolderRefusalsStopEveryOperation) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> arrange;  // false: cannot be arranged here
    const char* text;
  };
  const std::vector<Case> cases = {
      {"symbolic link to a good folder",
       [](const fs::path& k) {
         // The target exists and has the right mode, so the link itself is the one thing left to
         // refuse.
         fs::create_directories(k.parent_path() / "real");
         ::chmod((k.parent_path() / "real").c_str(), 0700);
         fs::create_directory_symlink(k.parent_path() / "real", k);
         return true;
       },
       "the keys folder is not a folder of its own (a link or a file is in its place)"},
      {"file in the folder's place",
       [](const fs::path& k) {
         write_file(k, "x");
         return true;
       },
       "the keys folder is not a folder of its own (a link or a file is in its place)"},
      {"folder of another user",
       [](const fs::path& k) {
         fs::create_directories(k);
         // Changing the owner needs root. Without it the && stops before chown, the function
         // returns false and the case is skipped with a log line.
         return ::geteuid() == 0 && ::chown(k.c_str(), 65534, 65534) == 0;
       },
       "the keys folder belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, since the arrangements would get in each other's way under
    // one path.
    TempDir t;
    fs::path k = t.path() / "keys";
    if (!c.arrange(k)) {
      GTEST_LOG_(INFO) << "skipped (needs root): " << c.name;
      continue;
    }
    FileKeyStore s(k);
    auto bytes = bytes_of("x");
    std::vector<std::string> texts;
    // Generic because the six results carry different types. A call that wrongly succeeds is noted
    // as "success" and then fails the comparison below, so the remaining operations still run and
    // show their texts.
    auto note = [&](const auto& r) { texts.push_back(r ? "success" : r.error().text()); };
    note(s.load(KeyItem::DeviceRoot));
    note(s.create(KeyItem::DeviceRoot, bytes));
    note(s.store(KeyItem::DeviceRoot, bytes));
    note(s.delete_item(KeyItem::DeviceRoot));
    note(s.set_aside(KeyItem::DeviceRoot, 1));
    note(s.clean_up());
    for (const auto& text : texts) EXPECT_EQ(text, c.text);
  }
}

TEST_F(FileStoreTest, ALinkInTheKeyFilesPlaceIsNotFollowed) {
  fs::create_directories(keys);
  // The target is a readable file, so following the link would load "not a key" as if it were one.
  write_file(tmp.path() / "elsewhere", "not a key");
  fs::create_symlink(tmp.path() / "elsewhere", keys / "device.key");
  auto loaded = store.load(KeyItem::DeviceRoot);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), "a link is in the key file's place");
  EXPECT_EQ(loaded.error().message(),
            "the key store did not answer: a link is in the key file's place");
}

TEST_F(FileStoreTest, AHugeFileInTheKeyFilesPlaceIsRefusedWithoutReadingIt) {
  fs::create_directories(keys);
  // A sparse file of a terabyte costs no disk space but must not be taken
  // into memory (or make the size of one allocation).
  {
    int fd = ::open((keys / "device.key").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length to 2^40 bytes without writing any. The shift is done in off_t because 40
    // places do not fit a 32-bit int.
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
    ::close(fd);
  }
  auto loaded = store.load(KeyItem::DeviceRoot);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().text().starts_with("reading the key file: ")) << loaded.error().text();

  // The largest file still read is far above any item.
  std::string big(ks::linux::kMaxKeyFileSize, 'k');
  // The limit is inclusive: a file of exactly kMaxKeyFileSize bytes loads whole, and one byte
  // more, below, is refused.
  write_file(keys / "recovery-pending.key", big);
  auto read = store.load(KeyItem::RecoveryPending);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->size(), big.size());
  write_file(keys / "recovery-pending.key", big + "k");
  EXPECT_FALSE(store.load(KeyItem::RecoveryPending).has_value());
}

// With .lost-5 taken, the key moves to .lost-5-1 and the older copy keeps its contents, as either
// may be the last copy of a key. The second call finds no device.key and must not use up
// .lost-5-2.
TEST_F(FileStoreTest, SetAsideFindsTheNextFreeName) {
  ASSERT_TRUE(store.store(KeyItem::DeviceRoot, first).has_value());
  write_file(keys / "device.key.lost-5", "older");
  ASSERT_TRUE(store.set_aside(KeyItem::DeviceRoot, 5).has_value());
  EXPECT_FALSE(fs::exists(keys / "device.key"));
  EXPECT_EQ(read_file(keys / "device.key.lost-5-1"), "first bytes");
  EXPECT_EQ(read_file(keys / "device.key.lost-5"), "older");
  // Nothing under its own name: nothing to do.
  ASSERT_TRUE(store.set_aside(KeyItem::DeviceRoot, 5).has_value());
  EXPECT_FALSE(fs::exists(keys / "device.key.lost-5-2"));
}

TEST_F(FileStoreTest, SetAsideWithEveryNameTakenKeepsTheKey) {
  ASSERT_TRUE(store.store(KeyItem::RecoveryPending, first).has_value());
  write_file(keys / "recovery-pending.key.lost-7", "");
  // Together with the plain .lost-7 this takes 100 names, which is all that the store tries. It
  // then fails and leaves the key under its own name instead of replacing a lost copy.
  for (int n = 1; n <= 99; ++n)
    write_file(keys / ("recovery-pending.key.lost-7-" + std::to_string(n)), "");
  auto r = store.set_aside(KeyItem::RecoveryPending, 7);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "every name for the lost key file is taken");
  EXPECT_EQ(read_file(keys / "recovery-pending.key"), "first bytes");
}

// A leftover is an item's file name, 16 hex digits and .tmp. Such a file is removed unless someone
// holds a lock on it, which marks a write still going on. Lost copies, the key itself and
// other.tmp do not fit that form and stay.
TEST_F(FileStoreTest, CleanUpRemovesOnlyUnheldLeftovers) {
  ASSERT_TRUE(store.store(KeyItem::DeviceRoot, first).has_value());
  write_file(keys / "device.key.lost-3", "kept");
  write_file(keys / "device.key.0f3a9c1b2d4e5f60.tmp", "left over");
  write_file(keys / "recovery-pending.key.00112233aabbccdd.tmp", "being written");
  write_file(keys / "other.tmp", "not ours");
  // The link points nowhere, so its removal is checked with is_symlink: exists() follows links and
  // would say false even if it were still there.
  fs::create_symlink("/nonexistent", keys / "device.key.1111111111111111.tmp");
  int held =
      ::open((keys / "recovery-pending.key.00112233aabbccdd.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // An flock belongs to the open file, not to the process. The store's own open of the same file
  // therefore meets this lock, and one process can play both the writer and the cleaner.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  ASSERT_TRUE(store.clean_up().has_value());
  EXPECT_FALSE(fs::exists(keys / "device.key.0f3a9c1b2d4e5f60.tmp"));
  EXPECT_FALSE(fs::is_symlink(keys / "device.key.1111111111111111.tmp"));
  EXPECT_TRUE(fs::exists(keys / "recovery-pending.key.00112233aabbccdd.tmp"));
  EXPECT_TRUE(fs::exists(keys / "device.key"));
  EXPECT_TRUE(fs::exists(keys / "device.key.lost-3"));
  EXPECT_TRUE(fs::exists(keys / "other.tmp"));

  ::close(held);
  // Closing the descriptor released the lock, so the same file now counts as left over.
  ASSERT_TRUE(store.clean_up().has_value());
  EXPECT_FALSE(fs::exists(keys / "recovery-pending.key.00112233aabbccdd.tmp"));
}

// A file system without hard links refuses every link with EPERM.
qor_files::SafeFs without_links() {
  return qor_files::SafeFs::make(qor_clock::SystemClock::shared())
      .with_step_hook([](std::string_view step, const fs::path&) -> std::error_code {
        // Only the link step fails. The steps before it pass, so the temporary file has been
        // written by the time the key file is to be named.
        if (step == "link") return std::make_error_code(std::errc::operation_not_permitted);
        return {};
      });
}

// A hard link fails if the name is taken, while a rename would replace the file, so create cannot
// fall back to renaming without breaking its promise. It has to fail, say why, and remove its
// temporary file; the folder it made stays, empty.
TEST_F(FileStoreTest, CreateWithoutHardLinksFailsAndLeavesNoTemporaryFile) {
  FileKeyStore no_links(keys, without_links());
  auto r = no_links.create(KeyItem::DeviceRoot, first);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find(
                "naming the key file (this file system has no hard links, so a key file "
                "cannot be made safely on it): "),
            std::string::npos)
      << r.error().text();
  EXPECT_EQ(std::distance(fs::directory_iterator(keys), fs::directory_iterator()), 0);
}

}  // namespace
