/*
 * Checks where a Mirror keeps its files, how mirror.json is written, read and refused, and how
 * Mirror folders are found on a drive. Most tests build folders with write_mirror, which runs
 * DriveLayout::ensure before writing the JSON, and then damage or replace parts by hand. Links,
 * FIFOs, oversized and deeply nested files are tried because a drive's content comes from outside.
 * Tests that need a real mount are skipped where none can be made.
 */
#include "qor/roles/usb/layout.hpp"

#include <gtest/gtest.h>

#include "drive_test_util.hpp"
#include "qor/library/qordir/json_file.hpp"

namespace layout_test {
namespace {

using namespace qor_roles::usb;
using namespace usb_test;
using qor_testkit::DriveFs;

// The values are fixed and v and album_folders keep their defaults; the byte-for-byte text further
// down depends on both.
MirrorJson sample(std::string drive) {
  MirrorJson m;
  m.family = "ffamily";
  m.genesis = "genesis";
  m.drive = std::move(drive);
  m.name = "Stick";
  m.created_ms = 1700000000000;
  m.created_by = "ddevice";
  m.fs = "ext4";
  return m;
}

// ensure() comes first because it makes the .qor folder that mirror.json goes into. A failed
// ASSERT here leaves only this helper, not the calling test, though the test is still marked as
// failed.
void write_mirror(const qor_files::SafeFs& sfs, const fs::path& root, const MirrorJson& m) {
  const DriveLayout layout(root);
  ASSERT_TRUE(layout.ensure(sfs));
  ASSERT_TRUE(sfs.write_json(layout.mirror_json, m));
}

TEST(DriveLayout, PathsFromTheRoot) {
  const DriveLayout l("/media/stick/Family Photos");
  EXPECT_EQ(l.qor, "/media/stick/Family Photos/.qor");
  EXPECT_EQ(l.log, l.qor / "log");
  EXPECT_EQ(l.trash, l.qor / "trash");
  EXPECT_EQ(l.incoming, l.qor / "incoming");
  EXPECT_EQ(l.mirror_json, l.qor / "mirror.json");
  EXPECT_EQ(l.readme, l.qor / "README.txt");
  EXPECT_EQ(l.lock, l.qor / "lock");
}

TEST(MirrorFolders, FoundOnAnExt4Drive) {
  USB_TEST_DRIVE(dir, drive, DriveFs::ext4);
  const auto sfs = safe_fs();
  const fs::path v = drive.point();
  // The root of the drive may itself be a Mirror, and the folders directly below it are searched
  // even so.
  write_mirror(sfs, v, sample("mroot"));
  write_mirror(sfs, v / "Family Photos", sample("mfamily"));
  // B is written before A, so the sorted result below cannot come from creation order.
  write_mirror(sfs, v / "B", sample("mb"));
  write_mirror(sfs, v / "A", sample("ma"));
  // Refused files, each passed over without a report.
  const std::pair<const char*, const char*> bad[] = {
      {"V2", R"({"v":2,"family":"f"})"},
      {"NoV", R"({"family":"f"})"},
      {"TextV", R"({"v":"1","family":"f"})"},
      {"NoGenesis",
       R"({"v":1,"family":"f","drive":"m","name":"n","created_ms":1,"created_by":"d","fs":"ext4","album_folders":"none"})"},
      {"Junk", "{\"v\":1,"},
  };
  for (const auto& [name, text] : bad) put(v / name / ".qor" / "mirror.json", text);
  // Nested too deep, and a link to a Mirror.
  write_mirror(sfs, v / "Deeper" / "Inner", sample("mdeep"));
  // If links were followed, "ma" would be listed twice.
  fs::create_directory_symlink(v / "A", v / "Link");
  put(v / "plain.txt", "x");

  const auto found = find_mirror_folders(v);
  std::vector<std::string> got;
  for (const auto& [layout, json] : found) got.push_back(json.drive);
  // The root comes first, then the folders by name: A, B, Family Photos. "mdeep" is missing
  // because it lies two levels down.
  EXPECT_EQ(got, (std::vector<std::string>{"mroot", "ma", "mb", "mfamily"}));
  EXPECT_EQ(found.front().first.root, v);
  EXPECT_EQ(found[1].first.root, v / "A");

  // The same files read by the reading rule are each refused.
  namespace qd = qor_library::qordir;
  auto v2 = read_mirror_json(DriveLayout(v / "V2"));
  // A newer version has its own code, so that a caller can tell it from a damaged file.
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().code(), "newer_version");
  for (const char* name : {"NoV", "TextV", "NoGenesis", "Junk"}) {
    auto r = read_mirror_json(DriveLayout(v / name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code(), "bad_file") << name;
    // The general reader already refuses a missing or non-numeric version and broken JSON.
    // NoGenesis is left out because its JSON and version are fine; only the MirrorJson fields
    // reveal the gap.
    auto same = qd::read_json<nlohmann::json>(v / name / ".qor" / "mirror.json");
    if (std::string_view(name) != "NoGenesis") {
      EXPECT_FALSE(same) << name;
    }
  }
  EXPECT_NE(read_mirror_json(DriveLayout(v / "NoV")).error().message().find("no version field"),
            std::string::npos);
  // The read itself succeeds and holds an empty optional: a missing mirror.json is not an error.
  EXPECT_EQ(*read_mirror_json(DriveLayout(v / "nothing")), std::nullopt);
}

TEST(MirrorJson, WrittenInKeyOrderWithoutAnAbsentLastPass) {
  qor_testkit::TempDir dir("qor-usb");
  const auto sfs = safe_fs();
  const fs::path root = dir.path() / "m";
  MirrorJson m = sample("mone");
  write_mirror(sfs, root, m);
  const DriveLayout layout(root);
  const std::string text = qor_testkit::read_file(layout.mirror_json);
  EXPECT_EQ(text.find("last_pass"), std::string::npos);
  // Pins the exact bytes: key order, two-space indent and the final line break. A change in any of
  // them changes the files on drives.
  EXPECT_EQ(
      text,
      "{\n  \"v\": 1,\n  \"family\": \"ffamily\",\n  \"genesis\": \"genesis\",\n  \"drive\": "
      "\"mone\",\n  \"name\": \"Stick\",\n  \"created_ms\": 1700000000000,\n  "
      "\"created_by\": \"ddevice\",\n  \"fs\": \"ext4\",\n  \"album_folders\": \"none\"\n}\n");
  EXPECT_EQ(*read_mirror_json(layout), m);

  // With last_pass set, all its fields must survive the round trip.
  m.last_pass = LastPass{"dby", 1, 2, 3, 4, 5};
  ASSERT_TRUE(sfs.write_json(layout.mirror_json, m));
  EXPECT_EQ(*read_mirror_json(layout), m);
  // jq, an independent JSON printer, lays the file out byte for byte alike.
  const auto jq = qor_testkit::run_command("jq --indent 2 . " + q(layout.mirror_json) +
                                           " | diff - " + q(layout.mirror_json));
  EXPECT_EQ(jq.status, 0) << jq.out << jq.err;

  // Unknown keys are ignored; a partial last_pass is refused.
  put(layout.mirror_json,
      R"({"v":1,"family":"f","genesis":"g","drive":"m","name":"n","created_ms":1,"created_by":"d","fs":"ext4","album_folders":"none","later":[1]})");
  auto extra = read_mirror_json(layout);
  // Both levels are checked, since the read may succeed and still find no file.
  ASSERT_TRUE(extra && *extra);
  EXPECT_EQ((*extra)->last_pass, std::nullopt);
  put(layout.mirror_json,
      R"({"v":1,"family":"f","genesis":"g","drive":"m","name":"n","created_ms":1,"created_by":"d","fs":"ext4","album_folders":"none","last_pass":{"by":"d"}})");
  EXPECT_FALSE(read_mirror_json(layout));
}

// Each folder offers a mirror.json that is reachable by path but is not a plain file in a plain
// .qor folder.
TEST(MirrorJson, NeverReadThroughALinkOrFromAFifo) {
  qor_testkit::TempDir dir("qor-usb");
  const auto sfs = safe_fs();
  write_mirror(sfs, dir.path() / "real", sample("mreal"));
  // .qor as a link, and mirror.json as a link, to a real Mirror's files.
  fs::create_directories(dir.path() / "a");
  fs::create_directory_symlink(dir.path() / "real" / ".qor", dir.path() / "a" / ".qor");
  fs::create_directories(dir.path() / "b" / ".qor");
  fs::create_symlink(dir.path() / "real" / ".qor" / "mirror.json",
                     dir.path() / "b" / ".qor" / "mirror.json");
  fs::create_directories(dir.path() / "c" / ".qor");
  // A plain open of a FIFO for reading waits for a writer, and there is none, so a reader without
  // protection would hang here.
  ASSERT_EQ(::mkfifo((dir.path() / "c" / ".qor" / "mirror.json").c_str(), 0600), 0);
  for (const char* name : {"a", "b", "c"}) {
    auto r = read_mirror_json(DriveLayout(dir.path() / name));
    ASSERT_FALSE(r) << name;
    // The code is io_error and not bad_file: the content, which is valid for a and b, is not what
    // gets judged.
    EXPECT_EQ(r.error().code(), "io_error") << name;
  }
  // A huge file is refused, not read whole.
  put(dir.path() / "d" / ".qor" / "mirror.json",
      "{\"v\":1,\"x\":\"" + std::string(kMirrorJsonLimit, 'a') + "\"}");
  // The run of a's alone is as long as the limit, so the keys around it push the file over.
  EXPECT_EQ(read_mirror_json(DriveLayout(dir.path() / "d")).error().code(), "bad_file");
  // Deep nesting under an unknown key neither exhausts the stack nor stops
  // the read.
  const std::size_t deep = kMirrorJsonLimit / 2 - 200;
  put(dir.path() / "e" / ".qor" / "mirror.json",
      R"({"v":1,"family":"f","genesis":"g","drive":"m","name":"n","created_ms":1,"created_by":"d","fs":"ext4","album_folders":"none","x":)" +
          std::string(deep, '[') + std::string(deep, ']') + "}");
  auto nested = read_mirror_json(DriveLayout(dir.path() / "e"));
  ASSERT_TRUE(nested && *nested);
  EXPECT_EQ((*nested)->drive, "m");
}

// ensure() may run many times on the same drive, so it must fill in what is missing without
// undoing what the user changed.
TEST(DriveLayout, EnsureKeepsAReadmeAndWritesAMissingOne) {
  USB_TEST_DRIVE(dir, drive, DriveFs::ext4);
  const auto sfs = safe_fs();
  const DriveLayout l(drive.point() / "Family Photos");
  ASSERT_TRUE(l.ensure(sfs));
  for (const auto* p : {&l.root, &l.qor, &l.log, &l.trash, &l.incoming})
    EXPECT_TRUE(fs::is_directory(*p));
  EXPECT_EQ(qor_testkit::read_file(l.readme), std::string(kReadmeText) + "\n");
  // ensure() makes neither of these: mirror.json would already mark the folder as a Mirror, and
  // the lock file appears when a lock is taken.
  EXPECT_FALSE(fs::exists(l.mirror_json));
  EXPECT_FALSE(fs::exists(l.lock));
  put(l.readme, "edited");
  ASSERT_TRUE(l.ensure(sfs));
  EXPECT_EQ(qor_testkit::read_file(l.readme), "edited");
  fs::remove(l.readme);
  ASSERT_TRUE(l.ensure(sfs));
  EXPECT_EQ(qor_testkit::read_file(l.readme), std::string(kReadmeText) + "\n");
}

TEST(DriveLayout, EnsureWritesNothingThroughALinkedHiddenFolder) {
  qor_testkit::TempDir dir("qor-usb");
  const auto sfs = safe_fs();
  fs::create_directories(dir.path() / "outside");
  fs::create_directories(dir.path() / "m");
  // Following this link would put the folders and the readme outside the Mirror.
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "m" / ".qor");
  auto r = DriveLayout(dir.path() / "m").ensure(sfs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
}

}  // namespace
}  // namespace layout_test
