/*
 * Exercises the file operations of SafeFs on real temporary folders: replacing and creating files,
 * placing them under free names, renaming, linking, hashing and resuming. Most tests share a
 * fixture with a fresh folder and a manual clock, then compare the returned value, the file
 * contents and the full folder listing, so a forgotten temporary file shows up. Failures that are
 * hard to provoke are injected through with_step_hook, which is called with a step name and a path
 * and can return an error for that step. The record of own changes and the count of write turns
 * are checked along the way.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "qor/clock/manual_clock.hpp"
#include "qor/files/durable.hpp"
#include "qor/files/platform.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/files/write_turn.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

using namespace qor_files;
namespace fs = std::filesystem;
using qor_testkit::read_file;
using qor_testkit::TempDir;
using qor_testkit::write_file;

namespace {

// Every plain file in the folder (not below it).
std::vector<std::string> names_in(const fs::path& dir) {
  // Sorted because directory iteration has no fixed order and callers compare with a literal list.
  // Folders are listed too, such as "moved" in the rename test.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().native());
  std::sort(out.begin(), out.end());
  return out;
}

// A fixed list of candidate names for place(). It hands them out in order, gives no value once
// they run out, and remembers which ones were reported back as taken.
class ListSequence final : public NameSequence {
 public:
  explicit ListSequence(std::vector<std::string> names) : names_(std::move(names)) {}
  std::optional<std::string> next() override {
    if (i_ >= names_.size()) return std::nullopt;
    return names_[i_++];
  }
  void taken(std::string_view name) override { taken_.emplace_back(name); }
  const std::vector<std::string>& taken_names() const { return taken_; }

 private:
  std::vector<std::string> names_;
  std::size_t i_ = 0;
  std::vector<std::string> taken_;
};

class SafeFsTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Must stay declared before sfs, whose initialiser uses it; members are initialised in order of
  // declaration.
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  SafeFs sfs = SafeFs::make(clock);
  fs::path p(std::string_view name) const { return dir.path() / name; }
};

}  // namespace

TEST_F(SafeFsTest, WriteReplaceLeavesOnlyTheFileAndNotesIt) {
  const auto target = p("settings.json");
  auto h = sfs.write_replace(target, "one");
  ASSERT_TRUE(h.has_value()) << h.error().message();
  // The returned hash is that of the content written, so a caller need not read the file again to
  // learn it.
  EXPECT_EQ(*h, qor_record::crypto::blake3_256(std::string_view("one")));
  ASSERT_TRUE(sfs.write_replace(target, "two, longer").has_value());
  EXPECT_EQ(read_file(target), "two, longer");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
  // Both the target and its temporary sibling are noted, because a write touches both paths.
  EXPECT_TRUE(sfs.own_changes()->is_own(target));
  EXPECT_TRUE(sfs.own_changes()->is_own(tmp_sibling(target)));
  // The suffix is added after the whole name and does not replace the extension, so IMG_0001.JPG
  // and IMG_0001.PNG would get different siblings.
  EXPECT_EQ(tmp_sibling(p("IMG_0001.JPG")), p("IMG_0001.JPG.tmp"));
  // No write turn may remain once the writes have returned.
  EXPECT_EQ(write_turns_in_use(), 0u);
}

TEST_F(SafeFsTest, ALeftoverOrPlantedTemporaryFileIsReplacedNotFollowed) {
  // The victim lives in a second folder, so it does not disturb the listing of the first.
  TempDir outside;
  const fs::path victim = outside.path() / "victim.json";
  write_file(victim, "keep me");
  for (const bool unflushed : {false, true}) {
    SCOPED_TRACE(unflushed ? "unflushed" : "durable");
    const auto target = p("x.json");
    // The second round would otherwise start with the target left by the first one. The link
    // planted next sits exactly where the temporary file has to go.
    fs::remove(target);
    fs::create_symlink(victim, tmp_sibling(target));
    if (unflushed) {
      auto r = sfs.write_replace_unflushed(target, "new settings");
      ASSERT_TRUE(r.has_value()) << r.error().message();
    } else {
      auto r = sfs.write_replace(target, "new settings");
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    EXPECT_EQ(read_file(victim), "keep me");
    // symlink_status looks at the entry itself. Plain status would follow a link and report a
    // regular file even if the planted link had been renamed into place.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(read_file(target), "new settings");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_sibling(target))));
  }
  // A plain leftover from an interrupted write is no obstacle either.
  write_file(tmp_sibling(p("y.json")), "half written");
  ASSERT_TRUE(sfs.write_new(p("y.json"), "whole").has_value());
  EXPECT_EQ(read_file(p("y.json")), "whole");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"x.json", "y.json"}));
}

TEST_F(SafeFsTest, WriteNewRefusesAnExistingTarget) {
  const auto target = p("a.json");
  ASSERT_TRUE(sfs.write_new(target, "first").has_value());
  auto again = sfs.write_new(target, "second");
  ASSERT_FALSE(again.has_value());
  // The refusal comes from the rename step, after the new content was written to the sibling. The
  // error carries the target's path, and the sibling must be gone afterwards.
  EXPECT_EQ(again.error().message(), "rename failed: File exists");
  EXPECT_EQ(again.error().get_if<IndexError::Io>()->path, target);
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.json"});
}

TEST_F(SafeFsTest, InjectedFailuresLeaveTheOldFileAndNoSibling) {
  struct Case {
    std::string_view step;
    int errno_value;  // 0: the hook changes the sibling instead
    std::string_view code;
    std::string_view op;
    // Whether the error names the temporary sibling or the target: writing and syncing fail on the
    // sibling, renaming on the target.
    bool on_sibling;
  };
  // A failed sync is reported with the operation "write", so callers can't tell the two apart by
  // name. The read-back case has no operation, because its error is not an Io one.
  const Case cases[] = {
      {"write", EIO, "io_error", "write", true},    {"write", ENOSPC, "disk_full", "write", true},
      {"sync", EIO, "io_error", "write", true},     {"sync", ENOSPC, "disk_full", "write", true},
      {"read back", 0, "hash_mismatch", "", false}, {"rename", EACCES, "io_error", "rename", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + std::strerror(c.errno_value));
    const auto target = p("state.json");
    write_file(target, "old");
    // The hook stays silent for the other steps, so those really run and the failure strikes at
    // exactly one point.
    const SafeFs faulty =
        sfs.with_step_hook([&](std::string_view step, const fs::path& file) -> std::error_code {
          if (step != c.step) return {};
          // Appending "!" makes the sibling hold "new!" while the hash expected is that of "new".
          // The hook itself reports success, so only the comparison after reading back can notice.
          if (c.errno_value == 0) {
            std::ofstream(file, std::ios::app) << "!";  // the disk gives back other bytes
            return {};
          }
          return {c.errno_value, std::generic_category()};
        });
    for (const bool replace : {true, false}) {
      if (!replace && c.step == "rename")
        continue;  // write_new fails on the existing target anyway
      // write_new gets a name that does not exist yet, so the injected step is what fails and not
      // the check for an existing target.
      auto r =
          replace ? faulty.write_replace(target, "new") : faulty.write_new(p("fresh.json"), "new");
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), c.code);
      // A hash mismatch is a different alternative and yields a null pointer here, which skips the
      // checks of operation and path.
      if (const auto* io = r.error().get_if<IndexError::Io>()) {
        EXPECT_EQ(io->op, c.op);
        EXPECT_EQ(io->path, c.on_sibling ? tmp_sibling(replace ? target : p("fresh.json"))
                                         : (replace ? target : p("fresh.json")));
      }
      EXPECT_EQ(read_file(target), "old");
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
    }
    // For "sync" and "read back" the outcome of the unflushed write is left open, and only the
    // absence of a sibling is checked. The target may have changed by then, which is why each case
    // starts by writing "old" again.
    auto unflushed = faulty.write_replace_unflushed(target, "new");
    if (c.step == "write" || c.step == "rename") {
      ASSERT_FALSE(unflushed.has_value());
      EXPECT_EQ(read_file(target), "old");
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
    EXPECT_EQ(write_turns_in_use(), 0u);
  }
}

// Private files (keys): mode 0600 whatever the umask allows, a temporary
// name of its own held locked while it exists, and a hard link that never
// replaces what is there.
TEST_F(SafeFsTest, PrivateWritesUseAnOwnLockedTemporaryAndKeepByLink) {
  // The two option sets differ only in how they treat an existing target: one keeps it and fails,
  // the other replaces it.
  const WriteOptions keep{
      .existing = Existing::keep_by_link, .mode = 0600, .must_stay_private = true, .own_tmp = true};
  const WriteOptions replace{
      .existing = Existing::replace, .mode = 0600, .must_stay_private = true, .own_tmp = true};
  const auto target = p("device.key");
  std::vector<std::string> seen;
  const SafeFs watched =
      sfs.with_step_hook([&](std::string_view step, const fs::path& file) -> std::error_code {
        if (step != "write") return {};
        seen.push_back(file.filename().native());
        // Another program's clean-up cannot take the temporary file away.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        // flock locks belong to the open file description, so this second open competes with the
        // writer's lock even inside the same process. Without LOCK_NB the call would wait for ever
        // for a lock held by its own thread.
        EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
        ::close(fd);
        return {};
      });
  ASSERT_TRUE(watched.write_with(target, "first", keep).has_value());
  ASSERT_EQ(seen.size(), 1u);
  // The sample name stands for the length only: sixteen characters between "device.key." and
  // ".tmp". Their value is not checked.
  EXPECT_TRUE(seen[0].starts_with("device.key.") && seen[0].ends_with(".tmp") &&
              seen[0].size() == std::string_view("device.key.0123456789abcdef.tmp").size())
      << seen[0];
  // Compares the complete permission set, so a single extra bit for group or others fails.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto again = watched.write_with(target, "second", keep);
  ASSERT_FALSE(again.has_value());
  // Keeping by link ends in a "link" step instead of "rename", and the existing file makes that
  // step fail.
  EXPECT_EQ(again.error().get_if<IndexError::Io>()->op, "link");
  EXPECT_EQ(again.error().get_if<IndexError::Io>()->error, std::errc::file_exists);
  EXPECT_EQ(read_file(target), "first");
  ASSERT_TRUE(watched.write_with(target, "third", replace).has_value());
  EXPECT_EQ(read_file(target), "third");
  // The refused write had already reached its "write" step, so seen holds three names. Entry 1 is
  // from the refusal and entry 2 from the replacement, and the two must not share a temporary
  // name.
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"device.key"});

  // Every step failing as a full disk leaves the key and no temporary file.
  for (std::string_view failing : {"write", "sync", "read back", "rename", "link"}) {
    SCOPED_TRACE(failing);
    const SafeFs full =
        sfs.with_step_hook([&](std::string_view step, const fs::path&) -> std::error_code {
          if (step == failing) return {ENOSPC, std::generic_category()};
          return {};
        });
    // The "link" step is reached only with the keep options, and it needs a free name, as an
    // existing key would fail with file_exists on its own. The other steps are tried by replacing
    // the key.
    auto r = full.write_with(failing == "link" ? p("other.key") : target, "fourth",
                             failing == "link" ? keep : replace);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "disk_full");
    EXPECT_EQ(read_file(target), "third");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"device.key"});
  }
}

TEST_F(SafeFsTest, RealRenameFailureRemovesTheSibling) {
  const auto target = p("photo.jpg");
  // A file can't be renamed over a folder, so this failure comes from the system and not from a
  // hook.
  fs::create_directories(target / "inside");  // a folder that is not empty stands in the way
  auto r = sfs.write_replace(target, "bytes");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get_if<IndexError::Io>()->op, "rename");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"photo.jpg"});
}

TEST_F(SafeFsTest, FullDiskIsDiskFull) {
  const auto mnt = p("small");
  fs::create_directories(mnt);
  // Mounting needs privileges, so the test is skipped where they are missing.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << "); needs root";
  }
  const std::string big(1 << 20, 'x');
  auto r = sfs.write_replace(mnt / "big.bin", big);
  // With quotes and a comma each entry takes at least 8 bytes, so 20000 of them need about 160,000
  // bytes, well over the 64 KiB available.
  auto r2 = sfs.write_json(mnt / "list.json", std::vector<std::string>(20000, "entry"));
  // The listing is taken before the unmount and the assertions come after it, because a failing
  // ASSERT returns at once and would leave the file system mounted.
  const auto left = names_in(mnt);
  ::umount2(mnt.c_str(), MNT_DETACH);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "disk_full");
  EXPECT_EQ(r.error().message(), "write failed: No space left on device");
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().code(), "disk_full");
  EXPECT_TRUE(left.empty());
}

TEST_F(SafeFsTest, WriteJson) {
  const auto target = p("s.json");
  // The ordered type keeps insertion order, so the exact text below, with "version" ahead of
  // "name", can be relied on.
  nlohmann::ordered_json doc = {{"version", 1}, {"name", "x"}};
  ASSERT_TRUE(sfs.write_json(target, doc).has_value());
  EXPECT_EQ(read_file(target), "{\n  \"version\": 1,\n  \"name\": \"x\"\n}\n");
  // These bytes are not valid UTF-8, which the JSON library refuses to serialise. That has to come
  // back as an error value, with no file left behind.
  auto bad = sfs.write_json(p("bad.json"), std::string("\xff\xfe"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), "bad_file");
  EXPECT_TRUE(bad.error().message().starts_with("JSON file: "));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"s.json"});
}

TEST_F(SafeFsTest, PlaceTakesTheNextFreeName) {
  const auto folder = p("Photos/2024");
  fs::create_directories(folder);
  write_file(folder / "IMG_1.jpg", "taken");
  write_file(p("incoming.part"), "new photo");
  // The first name exists, so it is reported as taken and the second one is used. The third is
  // never needed.
  ListSequence names({"IMG_1.jpg", "IMG_1 (2).jpg", "IMG_1 (3).jpg"});
  auto placed = sfs.place(p("incoming.part"), folder, names);
  ASSERT_TRUE(placed.has_value()) << placed.error().message();
  EXPECT_EQ(*placed, folder / "IMG_1 (2).jpg");
  EXPECT_EQ(read_file(*placed), "new photo");
  EXPECT_EQ(names.taken_names(), std::vector<std::string>{"IMG_1.jpg"});
  EXPECT_TRUE(sfs.own_changes()->is_own(*placed));

  write_file(p("second.part"), "x");
  // Both names are occupied by now. Running out of names must leave the incoming file where it
  // was, so that the photo is not lost.
  ListSequence used({"IMG_1.jpg", "IMG_1 (2).jpg"});
  auto exhausted = sfs.place(p("second.part"), folder, used);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().code(), "name_taken");
  EXPECT_TRUE(fs::exists(p("second.part")));

  ListSequence escaping({"../outside.jpg"});
  auto refused = sfs.place(p("second.part"), folder, escaping);
  ASSERT_FALSE(refused.has_value());
  // Joined to Photos/2024, the name "../outside.jpg" would land in Photos, one level above the
  // folder asked for.
  EXPECT_FALSE(fs::exists(p("Photos/outside.jpg")));

  ListSequence into_new({"a.jpg"});
  // The same source still exists after two refusals, and the missing folders New and Deep are
  // created on the way.
  auto made = sfs.place(p("second.part"), p("New/Deep"), into_new);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, p("New/Deep/a.jpg"));
}

TEST_F(SafeFsTest, TwoThreadsWritingOnePathAreSerialised) {
  const auto target = p("shared.json");
  // inside counts the writers between their "write" and "rename" steps, and most keeps the highest
  // count seen.
  std::atomic<int> inside{0}, most{0};
  const SafeFs counted =
      sfs.with_step_hook([&](std::string_view step, const fs::path&) -> std::error_code {
        if (step == "write") {
          const int now = ++inside;
          int seen = most.load();
          // Raises the maximum without a lock. When the exchange fails, seen is reloaded with the
          // current value, so the loop ends once the stored maximum is at least now.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // Gives the other threads a chance to enter while this one is between its steps;
          // otherwise an overlap could easily go unnoticed.
          for (int i = 0; i < 50; ++i) std::this_thread::yield();
        } else if (step == "rename") {
          --inside;
        }
        return {};
      });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(counted.write_replace(target, std::string(100 + t, static_cast<char>('a' + t)))
                        .has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  // One means that no two of the 80 writes overlapped between these steps.
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.json"});
  EXPECT_EQ(write_turns_in_use(), 0u);
}

TEST(OwnChanges, WindowOnTheTestClockAndBounded) {
  auto clock = qor_clock::ManualClock::shared();
  OwnChanges own(clock);
  // Timeline: a.jpg is noted at 0 s and b.jpg at 29 s. At 30 s both are in; at 31 s a.jpg has
  // dropped out while b.jpg is only 2 s old.
  own.note("/lib/a.jpg");
  clock->advance(std::chrono::seconds(29));
  EXPECT_TRUE(own.is_own("/lib/a.jpg"));
  EXPECT_TRUE(own.is_own("/lib//a.jpg"));    // compared component by component
  EXPECT_FALSE(own.is_own("/lib/./a.jpg"));  // but not normalised
  own.note("/lib/b.jpg");
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(own.is_own("/lib/a.jpg"));  // exactly 30 s: still in
  clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(own.is_own("/lib/a.jpg"));
  EXPECT_TRUE(own.is_own("/lib/b.jpg"));

  // Nobody asks: notes alone keep the record within the window.
  for (int i = 0; i < 1000; ++i) own.note("/lib/many/" + std::to_string(i));
  // Noting a path again must not leave an older entry behind that outlives the window.
  own.note("/lib/many/0");  // renewed
  clock->advance(std::chrono::seconds(31));
  own.note("/lib/last.jpg");
  // The older notes are all at least 31 s old by then, so the last note clears them without any
  // call to is_own in between.
  EXPECT_EQ(own.size(), 1u);
}

TEST_F(SafeFsTest, FoldersAndRemovals) {
  const auto deep = p("a/b/c");
  ASSERT_TRUE(sfs.create_dir_all(deep).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  // Every level that had to be created is noted, not just the deepest one; the top and the bottom
  // are checked here.
  EXPECT_TRUE(sfs.own_changes()->is_own(p("a")));
  EXPECT_TRUE(sfs.own_changes()->is_own(deep));

  // A second SafeFs on the same clock has its own record, so the first one's notes do not show up
  // in it.
  SafeFs other = SafeFs::make(clock);
  ASSERT_TRUE(other.create_dir_all(deep).has_value());
  EXPECT_FALSE(other.own_changes()->is_own(deep));  // existing: nothing noted

  // Many writers making the same folders at once all succeed.
  std::vector<std::thread> threads;
  // Counts successes in an atomic and checks them after the join. A thread that finds a folder
  // just made by another must treat it as success, or the sum stays below 8.
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] { ok += sfs.create_dir_all(p("x/y/z")).has_value() ? 1 : 0; });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 8);

  write_file(p("file"), "");
  auto under_file = sfs.create_dir_all(p("file/sub"));
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().get_if<IndexError::Io>()->op, "create folder");

  // Removing a file that is already gone is a success, so a removal can be repeated.
  EXPECT_TRUE(sfs.remove_file(p("missing")).has_value());
  ASSERT_TRUE(sfs.remove_file(p("file")).has_value());
  EXPECT_FALSE(fs::exists(p("file")));
  auto dir_remove = sfs.remove_file(p("a"));
  ASSERT_FALSE(dir_remove.has_value());
  EXPECT_EQ(dir_remove.error().get_if<IndexError::Io>()->op, "delete");

  write_file(deep / "keep", "");
  // Gives no result to check: a folder with content stays, an empty one goes, and a missing one,
  // tried last, is ignored.
  sfs.remove_empty_dir(deep);
  EXPECT_TRUE(fs::exists(deep / "keep"));
  sfs.remove_empty_dir(p("x/y/z"));
  EXPECT_FALSE(fs::exists(p("x/y/z")));
  sfs.remove_empty_dir(p("never"));
}

TEST_F(SafeFsTest, RenameNoReplaceAndItsFallback) {
  write_file(p("from"), "data");
  write_file(p("to"), "old");
  auto refused = sfs.rename_no_replace(p("from"), p("to"));
  ASSERT_FALSE(refused.has_value());
  // The error names the destination, which is the path that stands in the way.
  EXPECT_EQ(refused.error().get_if<IndexError::Io>()->path, p("to"));
  ASSERT_TRUE(sfs.rename_no_replace(p("from"), p("new")).has_value());
  EXPECT_EQ(read_file(p("new")), "data");

  // A file system without the exclusive rename.
  const SafeFs unsupported =
      sfs.with_step_hook([](std::string_view step, const fs::path&) -> std::error_code {
        // Only the exclusive rename is reported as unsupported, which forces the fallback. It must
        // keep the same promise: an existing destination gives file_exists, and both files stay as
        // they were.
        return step == "rename" ? std::make_error_code(std::errc::not_supported)
                                : std::error_code();
      });
  auto onto_existing = unsupported.rename_no_replace(p("new"), p("to"));
  ASSERT_FALSE(onto_existing.has_value());
  EXPECT_EQ(onto_existing.error().get_if<IndexError::Io>()->error, std::errc::file_exists);
  EXPECT_EQ(read_file(p("to")), "old");
  EXPECT_EQ(read_file(p("new")), "data");
  ASSERT_TRUE(unsupported.rename_no_replace(p("new"), p("free")).has_value());
  EXPECT_EQ(read_file(p("free")), "data");
  // Folders can't be hard-linked, so the fallback has to move them in a way that does not depend
  // on links.
  fs::create_directories(p("folder/inner"));
  ASSERT_TRUE(unsupported.rename_no_replace(p("folder"), p("moved")).has_value());
  EXPECT_TRUE(fs::is_directory(p("moved/inner")));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"free", "moved", "to"}));

  // The explicit length of 3 keeps the NUL inside the string. Passed on as a C string, the path
  // would end after "a" and name another file.
  auto nul = platform::rename(p("to"), fs::path(std::string("a\0b", 3)), false);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "NUL in path");
}

TEST_F(SafeFsTest, FileIdentity) {
  write_file(p("f"), "x");
  fs::create_hard_link(p("f"), p("hard"));
  fs::create_symlink(p("f"), p("soft"));
  const auto id = platform::file_id(p("f"));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(platform::file_id(p("hard")), id);
  // A symbolic link has an identity of its own, because the lookup does not follow it. The hard
  // link above is the same file under a second name.
  EXPECT_NE(platform::file_id(p("soft")), id);
  EXPECT_EQ(platform::file_id(p("missing")), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::lstat(p("f").c_str(), &st), 0);
  // The device number starts at byte 0 and the inode number at byte 8, each with its lowest byte
  // first.
  EXPECT_EQ((*id)[8], static_cast<std::uint8_t>(st.st_ino & 0xff));
  EXPECT_EQ((*id)[0], static_cast<std::uint8_t>(st.st_dev & 0xff));
}

TEST_F(SafeFsTest, SetModified) {
  write_file(p("f"), "x");
  // A current time, one before 1970 and the epoch itself; the negative one has to survive the
  // split into seconds and nanoseconds.
  for (std::int64_t ms : {std::int64_t{1741183629123}, std::int64_t{-1500}, std::int64_t{0}}) {
    ASSERT_TRUE(sfs.set_modified(p("f"), ms).has_value());
    EXPECT_EQ(stat(p("f"))->modified_ms, ms);
  }
  // The smallest 64-bit value does not fail the call; the file ends up with time 0 instead.
  ASSERT_TRUE(sfs.set_modified(p("f"), std::numeric_limits<std::int64_t>::min()).has_value());
  EXPECT_EQ(stat(p("f"))->modified_ms, 0);
  auto missing = sfs.set_modified(p("missing"), 5);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().get_if<IndexError::Io>()->op, "set file time");
  // Setting a time must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(p("missing")));
}

TEST(FileStatTimes, SystemTimeMs) {
  // Fractions of a millisecond are cut off, not rounded: 1999.999999 ms gives 1999.
  EXPECT_EQ(system_time_ms(timespec{1, 999'999'999}), 1999);
  // Nanoseconds count forward even before 1970, so -2 s plus 500 ms is -1500 ms.
  EXPECT_EQ(system_time_ms(timespec{-2, 500'000'000}), -1500);
  EXPECT_EQ(system_time_ms(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1500))),
            -1500);
  // Multiplying this many seconds by 1000 would overflow, so the result stops at the largest
  // value.
  EXPECT_EQ(system_time_ms(timespec{std::numeric_limits<time_t>::max(), 0}),
            std::numeric_limits<std::int64_t>::max());
}

TEST_F(SafeFsTest, PartFilesResumeWithTheirHash) {
  // The folder "in" does not exist yet, so opening the part file has to create it.
  const auto part = p("in/transfer.qor-part");
  {
    auto fresh = sfs.open_part(part);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->len, 0u);
    ASSERT_EQ(::write(fresh->fd(), "hello ", 6), 6);
  }
  auto resumed = sfs.open_part(part);
  ASSERT_TRUE(resumed.has_value());
  // Six bytes are already there, the file position is behind them, and the hasher has taken them
  // in.
  EXPECT_EQ(resumed->len, 6u);
  ASSERT_EQ(::write(resumed->fd(), "world", 5), 5);
  // Writing goes straight to the descriptor, so the caller must feed the same bytes to the hasher.
  // Together with "hello " from the resume, this gives the hash of the whole content.
  resumed->hasher.update(std::string_view("world"));
  EXPECT_EQ(resumed->hasher.finalize(),
            qor_record::crypto::blake3_256(std::string_view("hello world")));
  EXPECT_EQ(read_file(part), "hello world");

  auto hashed = hash_file(part);
  ASSERT_TRUE(hashed.has_value());
  EXPECT_EQ(hashed->bytes, 11u);
  auto missing = hash_file(p("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().get_if<IndexError::Io>()->op, "open");
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST_F(SafeFsTest, HashWatchingAndStat) {
  write_file(p("f"), "12345");
  // The callback sees the file's state before any hashing, and returning true skips the read. The
  // result then holds only that state.
  auto skipped = hash_file_watching(p("f"), [](const FileStat& s) { return s.len == 5; });
  ASSERT_TRUE(skipped.has_value());
  ASSERT_TRUE(std::holds_alternative<SkippedHash>(*skipped));
  EXPECT_EQ(std::get<SkippedHash>(*skipped).before.len, 5u);
  auto read = hash_file_watching(p("f"), [](const FileStat&) { return false; });
  ASSERT_TRUE(read.has_value());
  const auto& w = std::get<WatchedHash>(*read);
  // Equal states before and after show that the file did not change while it was read.
  EXPECT_EQ(w.before, w.after);
  EXPECT_EQ(w.bytes, 5u);
  EXPECT_EQ(w.hash, qor_record::crypto::blake3_256(std::string_view("12345")));
  EXPECT_FALSE(hash_file_watching(p("missing"), nullptr).has_value());
  EXPECT_EQ(stat(p("missing")), std::nullopt);
}

TEST_F(SafeFsTest, HashWatchingHandsBackASmallFileWhole) {
  write_file(p("small"), "12345");
  // The third argument is the largest size handed back whole, and it is inclusive: 5 bytes fit a
  // limit of 5. A null callback means that nothing is skipped.
  auto kept = hash_file_watching(p("small"), nullptr, 5);
  ASSERT_TRUE(kept.has_value());
  const auto& w = std::get<WatchedHash>(*kept);
  ASSERT_TRUE(w.whole.has_value());
  EXPECT_EQ(std::string(w.whole->begin(), w.whole->end()), "12345");
  EXPECT_EQ(w.bytes, 5u);
  EXPECT_EQ(w.hash, qor_record::crypto::blake3_256(std::string_view("12345")));

  write_file(p("empty"), "");
  auto empty = hash_file_watching(p("empty"), nullptr, 5);
  ASSERT_TRUE(empty.has_value());
  // An empty file gives a present but empty buffer, which differs from no buffer at all, the sign
  // of a file over the limit.
  ASSERT_TRUE(std::get<WatchedHash>(*empty).whole.has_value());
  EXPECT_TRUE(std::get<WatchedHash>(*empty).whole->empty());

  // One byte over: hashed in chunks, nothing kept, the same hash.
  const std::string larger(200'000, 'z');
  write_file(p("larger"), larger);
  auto chunked = hash_file_watching(p("larger"), nullptr, larger.size() - 1);
  ASSERT_TRUE(chunked.has_value());
  const auto& c = std::get<WatchedHash>(*chunked);
  EXPECT_FALSE(c.whole.has_value());
  EXPECT_EQ(c.bytes, larger.size());
  EXPECT_EQ(c.hash, qor_record::crypto::blake3_256(std::string_view(larger)));
  // With the limit raised by that one byte the file is kept whole, and both ways of reading must
  // agree on the hash.
  auto whole = hash_file_watching(p("larger"), nullptr, larger.size());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(std::get<WatchedHash>(*whole).hash, c.hash);
  EXPECT_EQ(std::get<WatchedHash>(*whole).whole->size(), larger.size());
}

TEST_F(SafeFsTest, HashWatchingRefusesWhatIsNotARegularFileWithoutBlocking) {
  // A FIFO without a writer would block a plain open for ever.
  ASSERT_EQ(::mkfifo(p("pipe").c_str(), 0600), 0);
  const auto fifo = hash_file_watching(p("pipe"), nullptr);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error(), std::errc::invalid_argument);
  std::filesystem::create_directory(p("folder"));
  EXPECT_FALSE(hash_file_watching(p("folder"), nullptr).has_value());
}

TEST_F(SafeFsTest, RewriteOpenAndHardLink) {
  const auto lock = p("lock");
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sfs.rewrite_open(fd, lock, "a much longer first content").has_value());
  // The second text is shorter, so the file must be cut to its new length; otherwise the end of
  // the first text would follow "short".
  ASSERT_TRUE(sfs.rewrite_open(fd, lock, "short").has_value());
  EXPECT_EQ(read_file(lock), "short");
  ::close(fd);
  auto bad = sfs.rewrite_open(-1, lock, "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().get_if<IndexError::Io>()->op, "write");

  ASSERT_TRUE(sfs.hard_link(lock, p("link")).has_value());
  // Equal identities prove a real link and not a copy.
  EXPECT_EQ(platform::file_id(lock), platform::file_id(p("link")));
  EXPECT_TRUE(sfs.own_changes()->is_own(p("link")));
  auto again = sfs.hard_link(lock, p("link"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), std::errc::file_exists);
  // Has no result to check; the call just has to return although the folder does not exist.
  flush_dir_after(p("no such folder"), "rename");  // only logged
}
