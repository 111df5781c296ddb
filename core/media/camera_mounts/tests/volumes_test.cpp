// The volume watch over fixture mount tables, real folders in a temporary
// folder and device numbers of the test's own: which mounts are cards, and
// what each pass reports as it changes.
#include <gtest/gtest.h>

#include <map>

#include "qor/clock/manual_clock.hpp"
#include "qor/media/camera_mounts/watch.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/testkit/threads.hpp"

namespace qor_media::camera_mounts {
namespace {

using qor_volumes::DeviceNumber;
using Kind = Action::Kind;

// Builds one mountinfo line with parent id 1 and root "/". The mount point goes in unchanged, so a
// caller must write a blank as the table does, as \040.
std::string line(int id, const std::string& dev, const std::string& point, const std::string& type,
                 const std::string& source) {
  return std::to_string(id) + " 1 " + dev + " / " + point + " rw,relatime - " + type + " " +
         source + " rw\n";
}

TEST(CameraVolumes, OnlyLocalMountsDirectlyInARootAreCandidates) {
  // One root has a closing slash to exercise folder_of, and "/mnt" stands in the second list so
  // that both lists are searched.
  const qor_volumes::VolumeRoots roots{{"/media/u", "/run/media/u/"}, {"/media", "/mnt"}};
  std::string table = line(1, "259:2", "/", "ext4", "/dev/nvme0n1p2");
  table += line(2, "8:17", "/media/u/EOS", "vfat", "/dev/sdb1");
  table += line(3, "8:17", "/media/u/EOS", "vfat", "/dev/sdb1");  // twice: once
  // The octal \040 is read back as a blank, giving "NIKON D750" in the expected list.
  table += line(4, "8:33", "/run/media/u/NIKON\\040D750", "exfat", "/dev/sdc1");
  table += line(5, "8:49", "/mnt/card", "ext4", "/dev/sdd1");
  // This and the next two lines are dropped as network volumes, by their type and source, although
  // they lie directly in a root.
  table += line(6, "0:60", "/media/u/nfs", "nfs", "host:/export");
  table += line(7, "0:61", "/media/u/smb", "cifs", "//host/share");
  table += line(8, "0:62", "/media/u/ssh", "fuse.sshfs", "me@host:/x");
  table += line(9, "0:63", "/media/u/auto", "autofs", "systemd-1");
  table += line(10, "0:64", "/media/u/proc", "proc", "proc");
  table += line(11, "8:65", "/home/u/card", "vfat", "/dev/sde1");          // outside the roots
  table += line(12, "8:66", "/media/u/deep/card", "vfat", "/dev/sdf1");    // not directly in
  table += line(13, "259:2", "/media/u/bound", "ext4", "/dev/nvme0n1p2");  // the system's disk
  // An escaped line feed is part of the name and must not split the entry in two.
  table += line(14, "8:67", "/media/u/new\\012line", "vfat", "/dev/sdg1");
  // A line that cannot be parsed must not cost the others.
  table += "garbage that is no mount line\n";
  const auto volumes = list_linux_volumes(table, roots);
  std::vector<std::string> paths;
  for (const auto& v : volumes) {
    EXPECT_FALSE(v.internal);
    paths.push_back(v.path);
  }
  // The order is that of the sorted paths, not of the table: "/mnt/card" was added after the NIKON
  // card but comes before it.
  EXPECT_EQ(paths, (std::vector<std::string>{"/media/u/EOS", "/media/u/new\nline", "/mnt/card",
                                             "/run/media/u/NIKON D750"}));
  // The byte 0xFF can never occur in UTF-8, so it is replaced by U+FFFD, which is EF BF BD in
  // UTF-8.
  EXPECT_EQ(connection_of("/media/u/\xff"), "mount:/media/u/\xEF\xBF\xBD");
  EXPECT_TRUE(is_system_volume("/"));
  EXPECT_FALSE(is_system_volume("/media/u/EOS"));
}

// A fixture world: the roots and cards as real folders, the mount table
// as text the test changes, device numbers by path.
class WatchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambdas read the fixture's members at each call, so a test changes the world between
    // passes just by changing mounted, devices or table_readable.
    env.mount_table = [this]() -> std::optional<std::string> {
      if (!table_readable) return std::nullopt;
      std::string t = line(1, "259:2", "/", "ext4", "/dev/root");
      for (const auto& [path, dev] : mounted) t += line(2, dev, path, "vfat", "/dev/sdx");
      return t;
    };
    env.roots = {{root.native()}, {}};
    env.system_paths = {system_folder};
    env.device = [this](const std::filesystem::path& p) -> std::optional<DeviceNumber> {
      // The first key that is a plain text prefix wins, so no card's name may begin with
      // another's: "EOS" would also answer for "EOS2".
      for (const auto& [prefix, d] : devices) {
        if (p.native().starts_with(prefix.native())) return d;
      }
      return std::nullopt;
    };
    env.cable.udev_data = dir.path() / "udev";
    // This copies env.device, so it has to come after the assignment above.
    env.cable.device = env.device;
    // The library folder itself is not created, so holds_photo_home cannot resolve it and compares
    // the path as given.
    std::filesystem::create_directories(system_folder);
    devices[system_folder] = {259, 2};
    devices[library] = {259, 2};
  }

  // A card with a DCIM folder mounted at root/name on its own device.
  std::string mount_card(const std::string& name, std::uint32_t minor) {
    const auto path = root / name;
    std::filesystem::create_directories(path / "DCIM" / "100TEST");
    // The table's text and the number in devices must agree: minor 17 gives "8:17" here and {8,
    // 17} below.
    mounted[path.native()] = "8:" + std::to_string(minor);
    devices[path] = {8, minor};
    return path.native();
  }

  // Does the work of run_pass without a sink or a thread. Known is kept in the fixture, so each
  // call builds on the one before.
  std::vector<Action> pass(const std::optional<std::filesystem::path>& home) {
    const auto t = env.mount_table();
    return changes(known, t ? list_linux_volumes(*t, env.roots) : std::vector<Volume>{}, home, env);
  }

  // Must stay the first of the paths, since members are initialised in order of declaration and
  // the three below are built from it.
  qor_testkit::TempDir dir{"qor-camera-volumes"};
  std::filesystem::path root = dir.path() / "media" / "u";
  std::filesystem::path system_folder = dir.path() / "system";
  std::filesystem::path library = dir.path() / "system" / "Photos";
  std::map<std::string, std::string> mounted;
  std::map<std::filesystem::path, DeviceNumber> devices;
  bool table_readable = true;
  Environment env;
  Known known;
};

TEST_F(WatchFixture, ACardIsReportedOnceALibraryIsOpenAndGoneWhenItLeaves) {
  const auto card = mount_card("EOS", 17);
  // With no library open the card is not entered in known either, which is why the next pass can
  // still report it.
  EXPECT_TRUE(pass(std::nullopt).empty());
  const auto attach = pass(library);
  ASSERT_EQ(attach, (std::vector<Action>{{Kind::Attach, card, "mount:" + card}}));
  EXPECT_TRUE(pass(library).empty());  // reported once
  // The folder and its DCIM stay on disk, so the card goes only because the table no longer lists
  // it.
  mounted.clear();
  EXPECT_EQ(pass(library), (std::vector<Action>{{Kind::Detach, "", "mount:" + card}}));
  EXPECT_TRUE(known.empty());
}

TEST_F(WatchFixture, DcimRemovedIsGoneAndBackIsNewWithTheSameConnection) {
  const auto card = mount_card("EOS", 17);
  ASSERT_EQ(pass(library).size(), 1u);
  // Here the mount stays listed and only the DCIM check fails.
  std::filesystem::remove_all(std::filesystem::path(card) / "DCIM");
  EXPECT_EQ(pass(library), (std::vector<Action>{{Kind::Detach, "", "mount:" + card}}));
  // The lower-case name shows that the DCIM check ignores case.
  std::filesystem::create_directories(std::filesystem::path(card) / "dcim");
  EXPECT_EQ(pass(library), (std::vector<Action>{{Kind::Attach, card, "mount:" + card}}));
}

TEST_F(WatchFixture, TheLibrarysDiskAndTheSystemDiskAreNeverCards) {
  // On the device of the system's folders (as a folder bound in would be).
  mount_card("Bound", 99);
  // The table still says 8:99, so list_linux_volumes lets the mount through and it is changes that
  // must reject it, by the number 259:2.
  devices[root / "Bound"] = {259, 2};
  // The library lies on this card.
  const auto holder = mount_card("Holder", 18);
  const auto home = std::filesystem::path(holder) / "Photos";
  std::filesystem::create_directories(home);
  EXPECT_TRUE(pass(home).empty());
  EXPECT_TRUE(holds_photo_home(holder, home, env.device));
  // The library is neither inside the card's folder nor on its device, 259:2 against 8:18.
  EXPECT_FALSE(holds_photo_home(holder, library, env.device));
}

TEST_F(WatchFixture, ACardThatTurnsOutToHoldTheLibraryIsReportedGone) {
  const auto card = mount_card("EOS", 17);
  ASSERT_EQ(pass(library).size(), 1u);
  const auto moved = std::filesystem::path(card) / "Photos";
  std::filesystem::create_directories(moved);
  // Once erased from known the card is looked at again as new in the same pass. holds_photo_home
  // must turn it down there too, or an attach would follow the detach.
  EXPECT_EQ(pass(moved), (std::vector<Action>{{Kind::Detach, "", "mount:" + card}}));
}

TEST_F(WatchFixture, AnUnreadableTableReportsEveryCardGoneThenNewAgain) {
  const auto card = mount_card("EOS", 17);
  ASSERT_EQ(pass(library).size(), 1u);
  table_readable = false;
  EXPECT_EQ(pass(library), (std::vector<Action>{{Kind::Detach, "", "mount:" + card}}));
  table_readable = true;
  // Known forgot the card when the table failed, so it is attached again, under the same
  // connection because that is made from the path.
  EXPECT_EQ(pass(library), (std::vector<Action>{{Kind::Attach, card, "mount:" + card}}));
}

TEST_F(WatchFixture, UdevFactsGiveTheCardsTagsAndAGenericSerialIsDropped) {
  std::filesystem::create_directories(env.cable.udev_data);
  const auto cam = mount_card("CAM", 17);
  const auto reader = mount_card("READER", 33);
  const auto lying = mount_card("LYING", 49);
  // The udev file is named after the block device's number, so "b8:17" belongs to the card mounted
  // with minor 17.
  qor_testkit::write_file(env.cable.udev_data / "b8:17",
                          "E:ID_BUS=usb\nE:ID_VENDOR=Canon\nE:ID_MODEL=Canon_EOS_R6\n"
                          "E:ID_MODEL_ENC=Canon\\x20EOS\\x20R6\nE:ID_SERIAL_SHORT=083024001234\n");
  qor_testkit::write_file(env.cable.udev_data / "b8:33",
                          "E:ID_BUS=usb\nE:ID_MODEL=Lumix_DC-S5\nE:ID_SERIAL_SHORT=000000000000\n");
  // Not on USB, whatever else it says.
  qor_testkit::write_file(env.cable.udev_data / "b8:49",
                          "E:ID_BUS=ata\nE:ID_MODEL=Canon_EOS_R6\nE:ID_SERIAL_SHORT=77\n");
  const auto cam_tags = qor_media::camera_cable::mount_tags(cam, env.cable);
  // The model comes from the escaped ID_MODEL_ENC, where \x20 is a blank, and not from ID_MODEL
  // with its underscores.
  EXPECT_EQ(cam_tags.model, "Canon EOS R6");
  EXPECT_EQ(cam_tags.serial, "083024001234");
  const auto reader_tags = qor_media::camera_cable::mount_tags(reader, env.cable);
  // The plain form, as udev keeps it when it has no escaped one.
  EXPECT_EQ(reader_tags.model, "Lumix_DC-S5");
  // A serial of nothing but zeros tells no device apart, so none is given.
  EXPECT_FALSE(reader_tags.serial);
  EXPECT_EQ(qor_media::camera_cable::mount_tags(lying, env.cable), qor_media::camera::DeviceTags{});
  // No key in devices is a prefix of this path, so it has no number to find udev facts by.
  EXPECT_EQ(qor_media::camera_cable::mount_tags(dir.path() / "missing", env.cable),
            qor_media::camera::DeviceTags{});
}

// The thread itself, on a hand-moved clock: a pass at start and one every
// 2 s, the sink held weakly.
class RecordingSink final : public Sink {
 public:
  std::optional<std::filesystem::path> home_path() override {
    // The watch's thread calls these methods while the test reads and sets the same members, so
    // each access takes the lock.
    std::lock_guard lock(mu);
    return home;
  }
  void detach(std::string_view connection) override {
    std::lock_guard lock(mu);
    seen.push_back("detach " + std::string(connection));
  }
  void attach(std::shared_ptr<const qor_media::camera::CameraStorage> storage) override {
    std::lock_guard lock(mu);
    seen.push_back("attach " + storage->connection());
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    // Empties the list as it reads it, so each check sees only what came since the last one.
    return std::exchange(seen, {});
  }
  std::mutex mu;
  std::optional<std::filesystem::path> home;
  std::vector<std::string> seen;
};

TEST_F(WatchFixture, TheThreadPassesEveryTwoSecondsOnTheClock) {
  auto clock = qor_clock::ManualClock::shared();
  auto sink = std::make_shared<RecordingSink>();
  const auto card = mount_card("EOS", 17);
  // Start takes a weak pointer, so the test's own pointer is what keeps the sink alive between
  // passes.
  auto watch = Watch::start(sink, env, clock);
  ASSERT_TRUE(watch);
  // A move of the clock before the thread waits would set its next pass
  // later: each move below waits for the thread to wait.
  const auto waiting = [&] { return clock->listener_count() >= 1; };
  // The count rises before the thread goes to sleep, so a finished pass alone does not prove that
  // it is waiting.
  ASSERT_TRUE(qor_testkit::eventually([&] { return watch->passes() >= 1; }));
  ASSERT_TRUE(qor_testkit::eventually(waiting));
  EXPECT_TRUE(sink->taken().empty());  // no library yet
  {
    std::lock_guard lock(sink->mu);
    sink->home = library;
  }
  // One millisecond short of the two seconds, so the count must still be 1; the next millisecond
  // makes the pass due.
  clock->advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(watch->passes(), 1u);
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(qor_testkit::eventually([&] { return watch->passes() >= 2; }));
  // No further wait is needed, since run_pass calls attach before the count goes up.
  EXPECT_EQ(sink->taken(), std::vector<std::string>{"attach mount:" + card});
  // The sink gone: the thread ends at its next pass.
  sink.reset();
  ASSERT_TRUE(qor_testkit::eventually(waiting));
  clock->advance(std::chrono::seconds(2));
  // The pass that finds the sink gone is counted too, because the count rises before the thread
  // checks whether to end.
  ASSERT_TRUE(qor_testkit::eventually([&] { return watch->passes() >= 3; }));
  watch.reset();
}

}  // namespace
}  // namespace qor_media::camera_mounts
