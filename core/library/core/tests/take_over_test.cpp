/*
 * Runs Library::take_over against a photo folder that the fixture has set up and checks what it
 * leaves on disk. The tests put a family.json of this device, another device or another family in
 * place, call the take_over() helper and compare family.json, the index or the folder tree with
 * what was there before. Success means that the device, role, version and time are rewritten while
 * the rest stays. The lock test needs a second process, so a small helper forks a child that holds
 * the folder lock for as long as the object lives.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "folder_tree.hpp"
#include "library_fixture.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"

using namespace library_test;

namespace {

// take_over() asks for this family unless a test passes another, so the family.json of the tests
// that expect success has to carry the same one.
constexpr std::string_view kFamily = "fmzxw6ytboi4dqnrrgq3tonjzga";

// Holds the folder lock from a child process until the object goes.
class LockInOtherProcess {
 public:
  // Two pipes tie the processes together: the child sends one byte over "ready" once it has tried
  // the lock, and it stays alive until the parent's end of "done" closes.
  explicit LockInOtherProcess(const fs::path& lock) {
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      // Opened after the fork, so the open file description, and with it the flock lock, belongs
      // to the child alone.
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      // Blocks until the parent closes done[1], when the read returns 0. That works because the
      // child closed its own copy of that end above. _exit then skips the exit handlers and static
      // destructors copied from the test process.
      char c;
      (void)!::read(done[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char ok = 'n';
    // If the child dies before it writes, the read returns 0, because the parent has closed its
    // own writing end, and held_ stays false.
    held_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~LockInOtherProcess() {
    // The pipe has to close before the wait: the child leaves its read on this end of file, and
    // waiting first would hang.
    if (done_ >= 0) ::close(done_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // Also false when a pipe or the fork failed, so a test asserts it before it relies on the lock.
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool held_ = false;
};

class TakeOverTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // On this file system the open keeps "none" for album folders, so an
    // open by itself does not rewrite family.json.
    auto f = family_of(me);
    f.fs = "exfat";
    write_family(f);
  }
  Result<Opened> take_over(std::string_view family = kFamily) {
    auto c = config();
    c.known = false;
    return Library::take_over(std::move(c), family, {});
  }
  // Differs from a folder of this device in both device and role, the two members that a take-over
  // has to change besides version and time.
  qor_library::qordir::FamilyJson other_device_family() {
    auto f = family_of(device(2));
    f.fs = "exfat";
    f.role = "mirror";
    return f;
  }
};

TEST_F(TakeOverTest, FoldersThatCannotBeTakenOverGiveTheirWordAndWriteNothing) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string_view word;
  };
  const std::vector<Case> cases = {
      {"not set up",
       [&] {
         fs::remove_all(paths.root);
         qor_testkit::write_file(library / "IMG_1.jpg", "x");
       },
       "not_set_up"},
      {"another family, another device",
       [&] {
         auto f = other_device_family();
         f.family = "fother0000000000000000000000";
         write_family(f);
       },
       "other_family"},
      {"another family, this device",
       [&] {
         auto f = family_of(me);
         f.family = "fother0000000000000000000000";
         write_family(f);
       },
       "other_family"},
      {"family deleted here", [&] { fs::remove(paths.family_json); }, "qor_deleted"},
      {"mirror drive", [&] { qor_testkit::write_file(paths.root / "mirror.json", "{}"); },
       "mirror_drive"},
  };
  // The library is rebuilt for each case as another device's folder, which by itself can be taken
  // over, so the refusal comes from what make() changes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(library);
    fs::create_directories(paths.root);
    write_family(other_device_family());
    c.make();
    // Taken after make(), so a difference later can come only from take_over.
    const auto before = folder_tree(library);
    auto r = take_over();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.word);
    EXPECT_EQ(r.error().message(), "the photo folder cannot be used: " + std::string(c.word));
    EXPECT_EQ(folder_tree(library), before);
  }
}

TEST_F(TakeOverTest, ThisDevicesOwnFolderOpensWithFamilyJsonUntouched) {
  const std::string before = qor_testkit::read_file(paths.family_json);
  // Moves the clock so that a rewrite would show up as another written_ms.
  clock->set_wall_ms(1'790'000'000'000);
  auto r = take_over();
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(qor_testkit::read_file(paths.family_json), before);
}

TEST_F(TakeOverTest, AnotherDevicesFolderBecomesThisDevicesInFamilyJsonAndIndex) {
  // The other computer made the index, which names it.
  write_family(other_device_family());
  {
    // Opened once as device 2, so that the index names that device. The scope closes this library
    // again before the take-over opens the same folder.
    auto c = config();
    c.device = device(2);
    auto theirs = Library::open_with(std::move(c), {}, false);
    ASSERT_TRUE(theirs.has_value()) << theirs.error().debug();
  }
  const auto old = read_family();
  clock->set_wall_ms(1'790'000'000'777);
  {
    auto r = take_over();
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    auto meta =
        r->library.with_index([](qor_library::index::Index& ix) { return ix.meta("device"); });
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(*meta, me.text());
  }
  // Starting from the old content and changing four members makes the comparison fail if the
  // take-over alters another one.
  auto expected = old;
  expected.device = me.text();
  expected.role = "photo_home";
  expected.app_version = "test";
  expected.written_ms = 1'790'000'000'777;
  EXPECT_EQ(read_family(), expected);

  if (!qor_testkit::have_tool("/usr/bin/sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
  const auto run = qor_testkit::run_command("/usr/bin/sqlite3 '" + paths.index.string() +
                                            "' \"SELECT value FROM meta WHERE key = 'device'\"");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, me.text() + "\n");
}

TEST_F(TakeOverTest, AFolderOpenInAnotherProcessIsLockedAndKeepsItsFamilyJson) {
  write_family(other_device_family());
  const std::string before = qor_testkit::read_file(paths.family_json);
  LockInOtherProcess other(paths.lock);
  ASSERT_TRUE(other.held());
  auto r = take_over();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().get_if<IndexError::Locked>(), nullptr) << r.error().debug();
  EXPECT_EQ(qor_testkit::read_file(paths.family_json), before);
}

TEST_F(TakeOverTest, AFailedRewriteReleasesTheLock) {
  write_family(other_device_family());
  // A folder where the writer's temporary file must go.
  fs::create_directories(paths.root / "family.json.tmp" / "in the way");
  // The folder at the temporary name makes the rewrite fail with Io. A lock left behind by this
  // attempt would make the second call below fail too.
  auto r = take_over();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().get_if<IndexError::Io>(), nullptr) << r.error().debug();
  fs::remove_all(paths.root / "family.json.tmp");
  auto again = take_over();
  ASSERT_TRUE(again.has_value()) << again.error().debug();
}

// A member of family.json that only a newer version knows survives the
// take-over's rewrite as it was read.
TEST_F(TakeOverTest, TakingOverKeepsMembersOfNewerVersionsInFamilyJson) {
  nlohmann::ordered_json doc = other_device_family();
  doc["later"] = {{"tier", 2}};
  qor_testkit::write_file(paths.family_json, doc.dump(2));
  {
    auto r = take_over();
    ASSERT_TRUE(r.has_value()) << r.error().debug();
  }
  const auto written = nlohmann::json::parse(qor_testkit::read_file(paths.family_json));
  EXPECT_EQ(written.at("device"), me.text());
  EXPECT_EQ(written.at("later"), nlohmann::json({{"tier", 2}}));
}

}  // namespace
