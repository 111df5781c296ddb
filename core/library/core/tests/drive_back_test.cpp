// Copies back from drives: where the copy is put back, what is refused, and
// that a copy of the wrong length or bytes leaves nothing behind.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <random>

#include "qor/library/core/drive_back.hpp"
#include "qor/library/core/drive_read.hpp"
#include "qor/library/diskguard/space.hpp"
#include "qor/library/incoming/incoming.hpp"
#include "qor/testkit/command.hpp"
#include "store_fixture.hpp"

using namespace library_test;

namespace {

namespace back = qor_library::core::drive_back;

// Reports 1000 free bytes whatever folder is asked about, the number that must come back in
// NoRoom.
class LittleSpace final : public qor_library::diskguard::SpaceSource {
 public:
  std::string debug() const override { return "LittleSpace"; }
  std::expected<qor_library::diskguard::Space, std::error_code> space(
      const fs::path&) const override {
    return qor_library::diskguard::Space{1ull << 30, 1000};
  }
};

// Bytes that no other test's copy shares.
std::string drive_bytes(std::size_t size, std::uint32_t seed) {
  // A fixed seed gives the same bytes, and so the same hash, on every run.
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(gen());
  return bytes;
}

// The drives a piece reader plays; the reader counts its calls.
std::atomic<int> reads{0};
// Lets the first call read for real and answers each later one with the given result. fetch_add
// gives the count before adding, so 0 marks the first call.
ssize_t first_piece_then(int fd, void* buffer, std::size_t size, ssize_t after, int err) {
  if (reads.fetch_add(1) == 0) return ::read(fd, buffer, size);
  // Matters only when the result is -1; a result of 0 is read as the end of the file.
  errno = err;
  return after;
}
ssize_t always_eio(int, void*, std::size_t) {
  reads.fetch_add(1);
  errno = EIO;
  return -1;
}
ssize_t pulled_after_first_piece(int fd, void* buffer, std::size_t size) {
  return first_piece_then(fd, buffer, size, -1, ENODEV);
}
ssize_t ends_after_first_piece(int fd, void* buffer, std::size_t size) {
  return first_piece_then(fd, buffer, size, 0, 0);
}
// SIGKILL cannot be caught, so no destructor or clean-up runs, and what the first piece left on
// disk stays as it is.
ssize_t killed_after_first_piece(int fd, void* buffer, std::size_t size) {
  if (reads.fetch_add(1) == 0) return ::read(fd, buffer, size);
  ::raise(SIGKILL);
  return -1;
}

// Sets the piece reader for one scope.
struct Reader {
  explicit Reader(back::PieceReader r) {
    // Each reader has to start at 0. A count left over from an earlier case would make the very
    // first read fail too, and nothing would be copied before the break.
    reads = 0;
    back::PIECE_READER = r;
  }
  // The reader is global, so leaving it set would break the reads of later tests; with null the
  // library reads normally again.
  ~Reader() { back::PIECE_READER = nullptr; }
};

// A folder that does not exist counts as empty, because the iterator would throw on it.
std::vector<fs::path> parts_below(const fs::path& folder) {
  std::vector<fs::path> found;
  if (!fs::exists(folder)) return found;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    // Only the last extension counts, so the "x.part.json" beside a part is not listed.
    if (e.is_regular_file() && e.path().extension() == ".part") found.push_back(e.path());
  }
  return found;
}

// The person anna has the folder "Annie" now. Paths given as "Anna/..." therefore show whether the
// old folder name is kept or replaced.
class DriveBackTest : public StoreTest {
 protected:
  void SetUp() override {
    // Calls the base of StoreTest directly, because this fixture opens the library itself with its
    // own persons.
    LibraryTest::SetUp();
    // Must come before the library is opened, since opening is where the persons are handed over.
    inputs.persons.push_back({anna, "Annie", {}});
    reopen_with();
  }
  // Also used in mid-test to start again on the same folders. The old library is closed first, so
  // two are never open at once; without a space source there is plenty of room.
  void reopen_with(qor_library::diskguard::SharedSpaceSource space = nullptr) {
    lib.reset();
    auto c = config();
    c.space = space ? std::move(space) : std::make_shared<RoomySpace>();
    lib.emplace(Library::open_with(std::move(c), inputs, false).value().library);
  }
  // A missing photo of Anna whose copy lies on the drive.
  Hash32 missing(const std::string& bytes) {
    // The hash is of the real bytes, so an undamaged copy passes the check on its way back. The
    // copy on the drive is named after it.
    const Hash32 h = qor_record::crypto::blake3_256(bytes);
    auto row = photo_row(h, bytes.size(), ix::photo_status::kMissing);
    row.person = anna;
    put_photo(row);
    fs::create_directories(drive);
    qor_testkit::write_file(drive / h.text(), bytes);
    return h;
  }
  PersonId anna = person(4);
  qor_library::owners::FolderInputs inputs;
  fs::path drive = dir.path() / "drive";
  qor_record::ids::DeviceId drive_device = device(5);
};

// The photo has a gone row, and its path wins over the caller's "Anna/x.jpg". It is also not moved
// to "Annie", although that is the person's folder now.
TEST_F(DriveBackTest, AnOldPathIsUsedAsItIs) {
  const std::string bytes = jpeg_bytes(1);
  const Hash32 h = missing(bytes);
  put_file(file_row(h, "Anna/2023/old.jpg", bytes.size(), ix::file_state::kGone));
  const auto r = lib->fetch_back_from_copy(h, drive / h.text(), "Anna/x.jpg", drive_device);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(*r, back::FetchBack(back::Stored{"Anna/2023/old.jpg"}));
  EXPECT_EQ(qor_testkit::read_file(library / "Anna/2023/old.jpg"), bytes);
  EXPECT_EQ(photo(h)->status, ix::photo_status::kHere);
  EXPECT_TRUE(no_files_below(paths.incoming));
  // A second opinion from outside the program, made only where the tool is installed.
  if (qor_testkit::have_tool("/usr/bin/cmp")) {
    EXPECT_EQ(qor_testkit::run_command("cmp '" + (drive / h.text()).string() + "' '" +
                                       (library / "Anna/2023/old.jpg").string() + "'")
                  .status,
              0);
  }
}

// With no file row the caller's path counts, but its first folder is replaced: "Anna/2023/x.jpg"
// becomes "Annie/2023/x.jpg".
TEST_F(DriveBackTest, WithoutOneTheCallersPathGetsTheCurrentFolder) {
  const std::string bytes = jpeg_bytes(2);
  const Hash32 h = missing(bytes);
  const auto r = lib->fetch_back_from_copy(h, drive / h.text(), "Anna/2023/x.jpg", drive_device);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(*r, back::FetchBack(back::Stored{"Annie/2023/x.jpg"}));
  EXPECT_EQ(qor_testkit::read_file(library / "Annie/2023/x.jpg"), bytes);
}

TEST_F(DriveBackTest, RefusedPhotosLeaveTheDriveUnread) {
  const std::string bytes = jpeg_bytes(3);
  const Hash32 h = missing(bytes);
  // Does not exist, so any attempt to read it would end in an error. Getting a plain answer shows
  // that the drive was left alone.
  const fs::path nowhere = dir.path() / "not-there.jpg";
  // Not missing: no row, or a row of another status.
  EXPECT_EQ(lib->fetch_back_from_copy(qor_record::crypto::blake3_256("x"), nowhere, "Anna/a.jpg",
                                      drive_device)
                .value(),
            back::FetchBack(back::NotMissing{}));
  // The list is changed on disk while the library is closed, and the reopened one then works with
  // it.
  lib.reset();
  auto list = qor_library::qordir::DeletedHere::load(paths.deleted_here).value();
  list.insert(h, qor_library::qordir::DeletedPhoto{bytes.size(), "Anna/a.jpg", 1, std::nullopt});
  ASSERT_TRUE(list.save(paths.deleted_here, sfs).has_value());
  reopen_with();
  EXPECT_EQ(lib->fetch_back_from_copy(h, nowhere, "Anna/a.jpg", drive_device).value(),
            back::FetchBack(back::WasDeletedHere{}));

  // A restore of a photo that is here reads nothing either.
  const std::string other = jpeg_bytes(4);
  const auto own = stored(lib->store(part(other, "own.jpg", anna.text())));
  EXPECT_EQ(lib->take_back_from_copy(own.hash, nowhere, "Anna/own.jpg", drive_device).value(),
            back::BackFromCopy(back::AlreadyHere{}));
  // Present again by the time the copy is stored: no second file.
  qor_testkit::write_file(drive / "own.jpg", other);
  // Goes straight to put_back with a copy that opens well, so the answer must come from the check
  // made when storing.
  auto copy = back::open_copy(drive / "own.jpg").value();
  EXPECT_EQ(lib->put_back(own.hash, copy, "Anna/other.jpg", true, drive_device, true).value(),
            back::PutBack(back::AlreadyHere{}));
  EXPECT_EQ(files(own.hash).size(), 1u);

  // While the mass-change guard holds work back, the drive is not read.
  ASSERT_TRUE(lib->note_changes(1'000'000, {}).has_value());
  // The same photo was answered with WasDeletedHere above. Paused now comes instead, so the guard
  // is asked before the deleted list.
  ASSERT_TRUE(lib->mass_change_paused());
  EXPECT_EQ(lib->fetch_back_from_copy(h, nowhere, "Anna/a.jpg", drive_device).value(),
            back::FetchBack(back::Paused{}));
}

// The copy is damaged after it was opened, so opening succeeds and the fault can only be noticed
// while the bytes are being copied.
TEST_F(DriveBackTest, AWrongCopyLeavesNothingBehind) {
  const std::string bytes = jpeg_bytes(5);
  const Hash32 h = missing(bytes);
  const fs::path copy = drive / h.text();
  std::string changed = bytes;
  // Flipping bits with a non-zero mask always changes the byte and keeps the length, so only the
  // hash can give this copy away.
  changed[changed.size() / 2] ^= 0x55;
  struct Case {
    std::string name;
    // Done to the drive's file after it was opened.
    std::function<void()> after_open;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"grown by a byte", [&] { std::ofstream(copy, std::ios::app) << 'x'; },
       "the file has " + std::to_string(bytes.size() + 1) + " bytes, " +
           std::to_string(bytes.size()) + " were announced"},
      {"a changed byte", [&] { qor_testkit::write_file(copy, changed); },
       "the file's hash does not match"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the damage of the case before, so each starts from a good copy.
    qor_testkit::write_file(copy, bytes);
    auto open = back::open_copy(copy).value();
    c.after_open();
    auto r = lib->put_back(h, open, "Anna/a.jpg", true, drive_device, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "hash_mismatch");
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(no_files_below(paths.incoming));
    // Not even an empty person folder may be left by a failed put-back.
    EXPECT_FALSE(fs::exists(library / "Annie"));
    EXPECT_EQ(photo(h)->status, ix::photo_status::kMissing);
  }
}

TEST_F(DriveBackTest, TooLittleRoomAndPathsWithoutAFolder) {
  const std::string bytes = jpeg_bytes(6);
  const Hash32 h = missing(bytes);
  auto open = back::open_copy(drive / h.text()).value();
  auto bare = lib->put_back(h, open, "a.jpg", true, drive_device, false);
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().message(), "invalid: a file's path is not inside a person folder");
  // A parent step, a backslash and a path below ".qor" are all refused, though each has a folder
  // in front.
  for (const std::string path : {"Anna/../a.jpg", "Anna\\b/a.jpg", ".qor/x/a.jpg"}) {
    EXPECT_FALSE(lib->put_back(h, open, path, true, drive_device, false).has_value()) << path;
  }
  auto missing_copy = back::open_copy(drive / "nothing.jpg");
  ASSERT_FALSE(missing_copy.has_value());
  EXPECT_NE(missing_copy.error().debug().find("nothing.jpg"), std::string::npos);

  reopen_with(std::make_shared<LittleSpace>());
  const auto r = lib->fetch_back_from_copy(h, drive / h.text(), "Anna/a.jpg", drive_device);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  // Too little room is an answer and not an error, so the result holds a value that names both
  // numbers.
  const auto* room = std::get_if<back::NoRoom>(&*r);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->needed, bytes.size());
  EXPECT_EQ(room->free, 1000u);
  EXPECT_TRUE(no_files_below(paths.incoming));
}

// A drive whose reads fail, that goes away after the first MiB, or that
// ends early: the put-back fails and leaves library, index and incoming
// folder as they were; a good read afterwards stores the photo.
TEST_F(DriveBackTest, AFailingOrPulledDriveLeavesNothingBehind) {
  // Three MiB, so that a break after the first 1 MiB piece falls inside the file.
  const std::string bytes = drive_bytes(3 << 20, 1);
  const Hash32 h = missing(bytes);
  struct Case {
    std::string name;
    back::PieceReader reader;
    std::string code;
    std::string message_part;
  };
  // The early end looks like a normal end of file and is caught by length: 1048576 bytes came,
  // 3145728 were announced. The other two carry the system's own error text.
  const std::vector<Case> cases = {
      {"every read fails with EIO", always_eio, "io_error", "Input/output error"},
      {"pulled after the first MiB", pulled_after_first_piece, "io_error", "No such device"},
      {"ends after the first MiB", ends_after_first_piece, "hash_mismatch",
       "the file has " + std::to_string(1 << 20) + " bytes, " + std::to_string(bytes.size()) +
           " were announced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives until the end of the loop body, so the next case and the good read after the loop do
    // not inherit it.
    Reader reader(c.reader);
    auto r = lib->fetch_back_from_copy(h, drive / h.text(), "Anna/a.jpg", drive_device);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code) << r.error().debug();
    EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << r.error().message();
    // Shows that the failure came from the reader and not from an earlier refusal.
    EXPECT_GT(reads.load(), 0);
    EXPECT_TRUE(no_files_below(paths.incoming));
    EXPECT_FALSE(fs::exists(library / "Annie"));
    EXPECT_EQ(photo(h)->status, ix::photo_status::kMissing);
    EXPECT_TRUE(files(h).empty());
  }
  const auto r = lib->fetch_back_from_copy(h, drive / h.text(), "Anna/a.jpg", drive_device);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(*r, back::FetchBack(back::Stored{"Annie/a.jpg"}));
}

// A put-back killed with SIGKILL in a child after its first MiB leaves its
// part for the 30-day clean-up; a second one gets another ID, stores the
// photo and leaves that part alone. cmp, b3sum and sqlite3 check the result.
TEST_F(DriveBackTest, AKilledPutBackLeavesItsPartForTheCleanUp) {
  const std::string bytes = drive_bytes(3 << 20, 2);
  const Hash32 h = missing(bytes);
  const fs::path copy = drive / h.text();
  // Closed before the fork, so that the child opens the library by itself and shares no open
  // handles with the parent.
  lib.reset();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit, which skips the test program's exit handlers. Codes 2 and
  // 3 name the step that failed, and 4 means that put_back returned without being killed.
  if (child == 0) {
    auto c = config();
    c.space = std::make_shared<RoomySpace>();
    auto opened = Library::open_with(std::move(c), inputs, false);
    if (!opened) ::_exit(2);
    auto open = back::open_copy(copy);
    if (!open) ::_exit(3);
    Reader reader(killed_after_first_piece);
    (void)opened->library.put_back(h, *open, "Anna/2023/x.jpg", true, drive_device, false);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // If the child ended by itself, the printed exit code tells how far it got.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  const auto left = parts_below(paths.incoming);
  ASSERT_EQ(left.size(), 1u);
  // Exactly one piece: the first MiB had reached the file before the second read was asked for.
  EXPECT_EQ(fs::file_size(left[0]), std::uint64_t{1} << 20);
  EXPECT_TRUE(fs::exists(fs::path(left[0].string() + ".json")));

  // The next start is later than the killed one.
  clock->advance(std::chrono::milliseconds(1));
  reopen_with();
  // The kill came before any change to the photo's row, so it can still be fetched back.
  EXPECT_EQ(photo(h)->status, ix::photo_status::kMissing);
  auto open = back::open_copy(copy).value();
  const auto r = lib->put_back(h, open, "Anna/2023/x.jpg", true, drive_device, false);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(*r, back::PutBack(back::Stored{"Annie/2023/x.jpg"}));
  // Only the old part is left; the second put-back has used up its own.
  EXPECT_EQ(parts_below(paths.incoming), left);

  // Not before its 30 days; then the clean-up takes it.
  const auto now = clock->wall_ms();
  ASSERT_TRUE(lib->incoming().cleanup(now).has_value());
  EXPECT_EQ(parts_below(paths.incoming), left);
  // One millisecond beyond the limit counted from now, which is enough because the part was begun
  // before now.
  ASSERT_TRUE(lib->incoming().cleanup(now + qor_library::incoming::kPartMaxAgeMs + 1).has_value());
  EXPECT_TRUE(parts_below(paths.incoming).empty());

  const fs::path stored_at = library / "Annie/2023/x.jpg";
  EXPECT_EQ(photo(h)->status, ix::photo_status::kHere);
  if (qor_testkit::have_tool("/usr/bin/cmp")) {
    EXPECT_EQ(
        qor_testkit::run_command("cmp '" + copy.string() + "' '" + stored_at.string() + "'").status,
        0);
  }
  if (qor_testkit::have_tool("/usr/bin/b3sum")) {
    const auto sum = qor_testkit::run_command("b3sum --no-names '" + stored_at.string() + "'");
    // With --no-names the tool prints just the hash and a line end, which must equal the photo's
    // hash text.
    EXPECT_EQ(sum.out, h.text() + "\n");
  }
  if (qor_testkit::have_tool("/usr/bin/sqlite3")) {
    // hex gives capitals, so it is lowered to match the hash text. Comparing the whole output also
    // shows that the photo has a single file row, in state 1.
    const auto row = qor_testkit::run_command(
        "sqlite3 '" + paths.index.string() +
        "' \"SELECT rel_path, state FROM files WHERE lower(hex(hash)) = '" + h.text() + "'\"");
    EXPECT_EQ(row.status, 0) << row.err;
    EXPECT_EQ(row.out, "Annie/2023/x.jpg|1\n");
  }
}

}  // namespace
