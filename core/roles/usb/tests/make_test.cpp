/*
 * Runs make_it_a_mirror on small real drives and checks three results together: the returned
 * UsbMirror, the mirror.json on the drive and the entries handed to the record. RecordingSink
 * stands in for the record and can refuse entries. MakeFixture supplies a mounted drive, a manual
 * clock and a plain request that each test then changes. The order of steps matters throughout:
 * refusals must come before anything is written, and a refused entry must take back the new
 * mirror.json.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "drive_test_util.hpp"
#include "qor/cbor/cbor.hpp"
#include "qor/roles/usb/make.hpp"
#include "qor/testkit/hex.hpp"

namespace make_test {
namespace {

using namespace qor_roles::usb;
using namespace usb_test;
using qor_testkit::DriveFs;

// Keeps each append as one batch, so a test can tell one call with two entries from two calls with
// one.
class RecordingSink final : public RecordSink {
 public:
  std::expected<void, qor_record::record::AppendError> append(
      std::span<const qor_record::body::Item> entries) override {
    // The span is only a view, so the entries are copied. This happens before the refusal, so
    // refused calls are counted too.
    calls.emplace_back(entries.begin(), entries.end());
    if (refuse) return std::unexpected(qor_record::record::AppendError::clock_skewed());
    return {};
  }
  std::vector<std::vector<qor_record::body::Item>> calls;
  bool refuse = false;
};

qor_record::ids::DeviceId device_id() {
  qor_record::ids::DeviceId id;
  id.bytes.fill(3);
  return id;
}
qor_record::ids::DriveId drive_id(std::uint8_t n) {
  qor_record::ids::DriveId id;
  id.bytes.fill(n);
  return id;
}

// One temporary folder, one ext4 drive and one environment per test. Tests may change env and sink
// freely, since each test gets a fresh fixture.
struct MakeFixture : ::testing::Test {
  void SetUp() override {
    drive = std::make_unique<qor_testkit::TestDrive>(dir.path(), DriveFs::ext4);
    // A skip in SetUp also keeps the test body from running, so the bodies can use the drive
    // without checking it.
    if (!drive->mounted()) GTEST_SKIP() << drive->why_not();
    // No reserve, so the room reported can be compared directly with what df shows.
    env->disk_guard = {0.0, 0.0, 0.0};
  }
  fs::path vol() const { return drive->point(); }
  // No folder is named, so the default "Family Photos" is used, and 0 bytes needed keeps the space
  // check out of the way.
  MakeRequest request() const {
    return MakeRequest{.root = vol(),
                       .name = "Stick",
                       .family = "F1",
                       .genesis = "G1",
                       .fs = "ext4",
                       .active_drives = {},
                       .removed_drives = {},
                       .folder = std::nullopt,
                       .device = device_id(),
                       .needs_bytes = 0};
  }
  // A Mirror folder of `family` with drive `n`, written as a drive made
  // elsewhere would hold it.
  void existing(const std::string& folder, const std::string& family, std::uint8_t n) {
    const DriveLayout layout(vol() / folder);
    ASSERT_TRUE(layout.ensure(env->fs));
    MirrorJson m;
    m.family = family;
    m.genesis = "G";
    m.drive = drive_id(n).text();
    m.name = "Old " + folder;
    m.created_ms = 5;
    m.created_by = device_id().text();
    m.fs = "ext4";
    ASSERT_TRUE(env->fs.write_json(layout.mirror_json, m));
  }
  std::expected<UsbMirror, MirrorError> make(const MakeRequest& r,
                                             const qor_crypto::random::EntropyRead& random = {}) {
    return make_it_a_mirror(env, dir.path() / "state", r, sink, random);
  }
  // df prints a header line and then the number. The text after the first line break is parsed,
  // and stoull skips the leading spaces.
  std::uint64_t df_avail() const {
    const auto out = qor_testkit::run_command("df -B1 --output=avail " + q(vol()));
    return std::stoull(out.out.substr(out.out.find('\n') + 1));
  }

  // Members are destroyed in reverse order, so the drive goes before the folder it was made in.
  // clock must stand before env, whose initializer uses it.
  qor_testkit::TempDir dir{"qor-usb-make"};
  std::unique_ptr<qor_testkit::TestDrive> drive;
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared(1'750'000'000'000);
  std::shared_ptr<env::Env> env =
      std::make_shared<env::Env>(env::Env{.fs = qor_files::SafeFs::make(clock), .clock = clock});
  RecordingSink sink;
};

TEST(MirrorFolderName, CleanedAndBounded) {
  EXPECT_EQ(mirror_folder_name(""), "Family Photos");
  EXPECT_EQ(mirror_folder_name("   "), "Family Photos");
  const std::string cleaned = mirror_folder_name("a/b:c");
  EXPECT_EQ(cleaned.find_first_of("/:"), std::string::npos) << cleaned;
  EXPECT_FALSE(cleaned.empty());
  EXPECT_EQ(mirror_folder_name("x\x01y").find('\x01'), std::string::npos);
  EXPECT_LE(mirror_folder_name(std::string(300, 'a')).size(), kMirrorFolderBytes);
  // Two-byte characters are not cut in half at the byte limit.
  std::string accents;
  // 60 characters of two bytes make 120 bytes. The 80 that remain hold 40 whole characters.
  for (int i = 0; i < 60; ++i) accents += "\xc3\xa9";
  const std::string cut = mirror_folder_name(accents);
  EXPECT_EQ(cut.size(), 80u);
}

TEST_F(MakeFixture, RefusalsBeforeAnythingIsWritten) {
  auto r = request();
  r.fs = "network";
  auto made = make(r);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code(), "unsupported_disk");
  r = request();
  // A root that does not exist is reported as an unplugged drive; the folder must not be created
  // in its place.
  r.root = vol() / "missing";
  made = make(r);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code(), "not_plugged_in");
  EXPECT_FALSE(fs::exists(vol() / "Family Photos"));
  EXPECT_TRUE(sink.calls.empty());
}

TEST_F(MakeFixture, NewMirrorWritesFolderJsonAndOneEntry) {
  auto r = request();
  r.folder = "a/b:c";
  auto made = make(r);
  ASSERT_TRUE(made) << made.error().message();
  // The expected path goes through the same cleaning function, so this test does not depend on
  // which characters replace the slash and the colon.
  const fs::path folder = vol() / mirror_folder_name("a/b:c");
  EXPECT_EQ(made->layout().root, folder);
  EXPECT_TRUE(fs::is_regular_file(folder / ".qor" / "README.txt"));
  auto m = read_mirror_json(DriveLayout(folder));
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->family, "F1");
  EXPECT_EQ((*m)->genesis, "G1");
  EXPECT_EQ((*m)->name, "Stick");
  // The time comes from the environment's manual clock.
  EXPECT_EQ((*m)->created_ms, 1'750'000'000'000u);
  EXPECT_EQ((*m)->created_by, device_id().text());
  EXPECT_FALSE((*m)->last_pass);
  ASSERT_EQ(sink.calls.size(), 1u);
  ASSERT_EQ(sink.calls[0].size(), 1u);
  EXPECT_EQ(sink.calls[0][0].first, qor_record::body::code::kDriveAdded);
  const auto id = qor_record::ids::DriveId::from_str((*m)->drive);
  ASSERT_TRUE(id);
  // The drive id is newly drawn, so the expected entry is built from the id read back from
  // mirror.json. This shows that the file and the record name the same drive.
  const qor_record::body::DriveAdded want{.drive = *id, .name = "Stick", .fs = "ext4"};
  EXPECT_EQ(sink.calls[0][0], want.item());
}

// The entry's bytes as an independent CBOR reader sees them.
TEST_F(MakeFixture, DriveAddedBodyReadByCbor2) {
  if (!qor_testkit::have_tool("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  auto r = request();
  r.fs = "vfat-ish";  // recorded as "other"
  r.name = "Anna's Stick";
  auto made = make(r);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(sink.calls.size(), 1u);
  const auto id = qor_record::ids::DriveId::from_str(made->mirror().drive);
  ASSERT_TRUE(id);
  // Only the body, the second half of the item, is encoded; the first half is the entry's code.
  const std::string hex = qor_testkit::to_hex(qor_cbor::Value(sink.calls[0][0].second).encode());
  const fs::path script = dir.path() / "check.py";
  // The keys 0, 1 and 2 hold the drive id, the name and the file system word. Encoding the decoded
  // body again in canonical form must give the same bytes, which a body with unsorted keys or
  // overlong numbers would fail.
  qor_testkit::write_file(script, R"(import cbor2, sys
raw = bytes.fromhex(sys.argv[1])
body = cbor2.loads(raw)
assert sorted(body) == [0, 1, 2], body
assert body[0] == bytes.fromhex(sys.argv[2]), body[0]
assert body[1] == "Anna's Stick", body[1]
assert body[2] == "other", body[2]
assert cbor2.dumps(body, canonical=True) == raw
print("ok")
)");
  const auto out = qor_testkit::run_command("/usr/bin/python3 " + q(script) + " " + hex + " " +
                                            qor_testkit::to_hex(id->bytes));
  // Only a missing module skips the test; a failed assertion in the script still counts as a
  // failure.
  if (out.status != 0 && out.err.find("No module named") != std::string::npos)
    GTEST_SKIP() << "no python3-cbor2";
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "ok\n");
}

TEST_F(MakeFixture, FamilyMirrorsOnTheDrive) {
  existing("Backup", "F1", 1);
  existing("Family Photos", "F2", 2);
  auto r = request();
  r.folder = "Family Photos";
  // Backup holds drive 1 of family F1, and the record lists it as active. That decides the result,
  // although the request names the other family's folder.
  r.active_drives = {drive_id(1).text()};
  auto made = make(r);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code(), "already_mirror");

  // Unknown to the record: taken over as it stands, even with no room.
  r.active_drives.clear();
  // 2^50 bytes is far more than the test drive has, so this passes only if taking over an existing
  // Mirror leaves out the space check.
  r.needs_bytes = 1ull << 50;
  made = make(r);
  ASSERT_TRUE(made) << made.error().message();
  // The family's own Mirror wins over the folder named in the request.
  EXPECT_EQ(made->layout().root, vol() / "Backup");
  EXPECT_EQ(made->mirror().drive, drive_id(1).text());
  EXPECT_EQ(made->mirror().name, "Old Backup");
  const qor_record::body::DriveAdded want{.drive = drive_id(1), .name = "Old Backup", .fs = "ext4"};
  // The refused attempt above added no entry, so this is the first.
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0][0], want.item());

  // Removed from the record: the same folder, a new id.
  r.needs_bytes = 0;
  r.removed_drives = {drive_id(1).text()};
  made = make(r);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->layout().root, vol() / "Backup");
  EXPECT_NE(made->mirror().drive, drive_id(1).text());
  auto m = read_mirror_json(DriveLayout(vol() / "Backup"));
  ASSERT_TRUE(m && *m);
  // The new id must also be in the file on the drive, not just in the returned object.
  EXPECT_EQ((*m)->drive, made->mirror().drive);
}

TEST_F(MakeFixture, AnotherFamilysFolder) {
  existing("Family Photos", "F2", 2);
  // The request names no folder, so it lands on "Family Photos", which belongs to F2.
  auto made = make(request());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code(), "other_family");
  auto r = request();
  r.folder = "Ours";
  made = make(r);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->layout().root, vol() / "Ours");
  EXPECT_EQ(read_mirror_json(DriveLayout(vol() / "Family Photos"))->value().family, "F2");

  // A mirror.json that cannot be read, or is a link, is not replaced.
  fs::remove_all(vol() / "Ours");
  put(vol() / "Garbled" / ".qor" / "mirror.json", "{not json");
  fs::create_directories(vol() / "Linked" / ".qor");
  put(dir.path() / "elsewhere.json", "{}");
  fs::create_symlink(dir.path() / "elsewhere.json", vol() / "Linked" / ".qor" / "mirror.json");
  for (const char* folder : {"Garbled", "Linked"}) {
    r.folder = folder;
    made = make(r);
    ASSERT_FALSE(made) << folder;
    // A file whose family cannot be established is treated like another family's, so it is kept.
    EXPECT_EQ(made.error().code(), "other_family") << folder;
  }
  EXPECT_EQ(qor_testkit::read_file(dir.path() / "elsewhere.json"), "{}");
}

TEST_F(MakeFixture, SpaceCheck) {
  auto r = request();
  // Asks for 1 MiB more than df shows as free.
  r.needs_bytes = df_avail() + (1 << 20);
  auto made = make(r);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code(), "disk_full");
  ASSERT_TRUE(made.error().needs_room());
  EXPECT_EQ(made.error().needs_room()->first, r.needs_bytes);
  // The allowance of 64 KiB covers small changes in free space between the check and this later df
  // call.
  EXPECT_NEAR(static_cast<double>(made.error().needs_room()->second),
              static_cast<double>(df_avail()), 1 << 16);
  EXPECT_FALSE(fs::exists(vol() / "Family Photos"));

  // The room is what df shows less the reserve (here 1 MiB by the GiB
  // setting, more than the 1 % of a 64 MiB drive).
  env->disk_guard = {1.0, 1.0 / 1024, 0.0};
  // 2^40 bytes cannot fit, so the call is sure to fail and report the room it worked out.
  r.needs_bytes = 1ull << 40;
  made = make(r);
  ASSERT_FALSE(made);
  EXPECT_NEAR(static_cast<double>(made.error().needs_room()->second),
              static_cast<double>(df_avail() - (1 << 20)), 1 << 16);
  // A reserve beyond the drive leaves no room at all; 0 bytes needed never
  // fails.
  env->disk_guard = {0.0, 1000.0, 0.0};
  r.needs_bytes = 1;
  made = make(r);
  ASSERT_FALSE(made);
  // The reserve of 1000 GiB exceeds the free space; the room stops at 0 instead of wrapping to a
  // huge unsigned number.
  EXPECT_EQ(made.error().needs_room()->second, 0u);
  r.needs_bytes = 0;
  EXPECT_TRUE(make(r));
}

TEST_F(MakeFixture, ReadOnlyDriveAndNoRandom) {
  // Reports failure as a negative errno, so no drive id can be drawn.
  const auto no_random = [](std::uint8_t*, std::size_t) -> std::int64_t { return -EIO; };
  auto made = make(request(), no_random);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "invalid: no random number");
  EXPECT_TRUE(sink.calls.empty());
  // Only mirror.json is checked: without it the folder does not count as a Mirror.
  EXPECT_FALSE(fs::exists(vol() / "Family Photos" / ".qor" / "mirror.json"));

  ASSERT_TRUE(drive->remount_read_only());
  auto r = request();
  // A different folder name keeps whatever the first attempt may have left from affecting this
  // one.
  r.folder = "Other";
  made = make(r);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code(), "read_only");
}

TEST_F(MakeFixture, RefusedEntryTakesBackTheNewMirrorJson) {
  sink.refuse = true;
  auto made = make(request());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code(), "record_error");
  const DriveLayout layout(vol() / "Family Photos");
  // A file left behind would name a drive id that the record never accepted. The readme may stay,
  // since it does not make the folder a Mirror.
  EXPECT_FALSE(fs::exists(layout.mirror_json));
  EXPECT_TRUE(fs::is_regular_file(layout.readme));

  sink.refuse = false;
  made = make(request());
  ASSERT_TRUE(made) << made.error().message();
  // The leftover folder does not get in the way of a second try.
  EXPECT_EQ(made->layout().root, layout.root);
  // The refused call counts as well, so there are two.
  EXPECT_EQ(sink.calls.size(), 2u);
}

// Builds its own environment instead of using MakeFixture, which is tied to ext4, and leaves the
// reserve settings at their defaults.
TEST(MakeOnFat32, AVolumeWithoutSizesIsNotRefusedAsFull) {
  USB_TEST_DRIVE(dir, drive, DriveFs::fat32);
  auto clock = qor_clock::ManualClock::shared(1'750'000'000'000);
  auto env =
      std::make_shared<env::Env>(env::Env{.fs = qor_files::SafeFs::make(clock), .clock = clock});
  RecordingSink sink;
  const MakeRequest r{.root = drive.point(),
                      .name = "Card",
                      .family = "F1",
                      .genesis = "G1",
                      .fs = "fat32",
                      .active_drives = {},
                      .removed_drives = {},
                      .folder = std::nullopt,
                      .device = device_id(),
                      .needs_bytes = 1 << 20};
  auto made = make_it_a_mirror(env, dir.path() / "state", r, sink);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(sink.calls.size(), 1u);
  const auto id = qor_record::ids::DriveId::from_str(made->mirror().drive);
  ASSERT_TRUE(id);
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // commas inside the braces.
  EXPECT_EQ(sink.calls[0][0],
            (qor_record::body::DriveAdded{.drive = *id, .name = "Card", .fs = "fat32"}.item()));
}

}  // namespace
}  // namespace make_test
