// The Photo home's backup drives over a real engine state: a library in a
// temporary folder, the family record of a test family with its drives,
// and Mirror folders on plain folders standing for volumes (a lister of
// our own names them), or on a real ext4 loop drive where the volume's
// room and a pulled drive matter.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "drives_fixture.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/drive.hpp"

namespace drives_test {
namespace {

TEST_F(Drives, every_drive_operation_answers_only_on_the_photo_home) {
  using Op = std::function<std::string(const EngineState&)>;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"list", [](const EngineState& s) { return refusal(sm::mirrors_list(s)); }},
      {"find", [](const EngineState& s) { return refusal(sm::usb_find(s, "mx")); }},
      {"removable", [](const EngineState& s) { return refusal(sm::mirrors_removable(s)); }},
  };
  const std::string no_family = "412 precondition_failed no family yet: finish first start";
  const std::string not_home = "403 role_not_allowed only a Photo home manages a backup drive";
  struct Case {
    std::string computer;
    std::shared_ptr<EngineState> state;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no library", engine(std::nullopt, false), no_family},
      {"no node", engine(std::nullopt), no_family},
      {"Mirror", engine(TestFamily::id(f.mirror)), not_home},
      {"Viewer", engine(TestFamily::id(f.viewer)), not_home},
  };
  for (const auto& c : cases) {
    for (const auto& [name, op] : ops)
      EXPECT_EQ(op(*c.state), c.want) << c.computer << ", " << name;
    // The switch is off: the second-drive list is not there at all.
    EXPECT_EQ(refusal(sm::mirrors_second_drives(*c.state)), "404 not_found not found");
  }
  const auto state = home();
  EXPECT_EQ(refusal(sm::mirrors_removable(*state)), "");
  EXPECT_EQ(refusal(sm::usb_find(*state, "mx")), "404 not_found no such backup drive");
}

TEST_F(Drives, the_list_holds_every_recorded_drive_plugged_or_not_then_the_mirror_computers) {
  const auto a = drive_id(0xa1);  // plugged, on an internal volume
  const auto b = drive_id(0xb2);  // recorded, never seen
  const auto c = drive_id(0xc3);  // its folder is on the library's own volume
  const auto d = drive_id(0xd4);  // removed from the family
  record_drive(a, "Stick");
  record_drive(b, "Old stick");
  record_drive(c, "Same disk");
  record_drive(d, "Given away");
  f.write(f.home, {qor_record::body::DriveRemoved{.drive = d}.item()});

  const auto usb = dir.path() / "media" / "usb";
  volumes.push_back(volume("usb1", usb, true));
  mirror_folder(usb, a);
  // Beside it: another family's folder, and the removed drive's.
  mirror_folder(usb, drive_id(0xee), "Theirs", "fzzzzzzzzzzzzzzzzzzzzzzzzzz");
  mirror_folder(usb, d, "Given");
  // The library's own volume is no place for a backup drive.
  volumes.push_back(volume("home", dir.path()));
  mirror_folder(dir.path(), c);

  const auto state = home();
  auto list = sm::mirrors_list(*state);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  const auto& items = list->at("items");
  ASSERT_EQ(items.size(), 4U) << list->dump(1);
  // Record order (by key), then the family's Mirror computer.
  EXPECT_EQ(items[0].at("id"), a.text());
  EXPECT_EQ(items[1].at("id"), b.text());
  EXPECT_EQ(items[2].at("id"), c.text());
  EXPECT_EQ(items[3].at("kind"), "computer");
  EXPECT_EQ(items[3].at("id"), TestFamily::id(f.mirror).text());

  const auto& plugged = item_of(*list, a);
  EXPECT_EQ(plugged.at("kind"), "usb");
  EXPECT_EQ(plugged.at("plugged_in"), true);
  EXPECT_EQ(plugged.at("mount"), usb.string());
  EXPECT_EQ(plugged.at("state"), "first_copy_needed");
  EXPECT_EQ(plugged.at("internal"), true);
  EXPECT_FALSE(plugged.contains("drive_kind")) << "the switch is off";
  EXPECT_TRUE(plugged.at("free_bytes").is_number());

  const auto& never = item_of(*list, b);
  EXPECT_EQ(never.at("plugged_in"), false);
  EXPECT_EQ(never.at("state"), "first_copy_needed");
  EXPECT_FALSE(never.contains("internal")) << never.dump();
  EXPECT_EQ(item_of(*list, c).at("plugged_in"), false);

  // Found by its text, byte for byte; the others answer why not.
  auto found = sm::usb_find(*state, a.text());
  ASSERT_TRUE(found.has_value()) << error_of(found.error());
  EXPECT_EQ(found->volume.id, "usb1");
  EXPECT_EQ(found->mirror.layout().root, usb / "Family Photos");
  const std::string not_plugged =
      R"(409 conflict the drive is not plugged in {"reason":"not_plugged_in"})";
  EXPECT_EQ(refusal(sm::usb_find(*state, b.text())), not_plugged);
  EXPECT_EQ(refusal(sm::usb_find(*state, c.text())), not_plugged);
  EXPECT_EQ(refusal(sm::usb_find(*state, d.text())), "404 not_found no such backup drive");

  // Unplugged, the drive keeps the kind it was seen with.
  volumes.erase(volumes.begin());
  list = sm::mirrors_list(*state);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(item_of(*list, a).at("plugged_in"), false);
  EXPECT_EQ(item_of(*list, a).at("internal"), true);
  EXPECT_EQ(refusal(sm::usb_find(*state, a.text())), not_plugged);

  // With the second-drive switch on, each drive says which kind it is.
  state->second_drive_flag()->store(true);
  list = sm::mirrors_list(*state);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(item_of(*list, a).at("drive_kind"), "usb_drive");
  EXPECT_EQ(refusal(sm::mirrors_second_drives(*state)), "");
}

TEST_F(Drives, a_real_drive_reports_its_room_and_reads_as_unplugged_once_pulled) {
  qor_testkit::TestDrive drive(dir.path() / "stick", qor_testkit::DriveFs::ext4);
  if (!drive.mounted()) GTEST_SKIP() << drive.why_not();
  const auto a = drive_id(0xa1);
  record_drive(a, "Stick");
  auto v = volume("loop", drive.point());
  v.total_bytes = 1;  // not the listing's numbers: the Mirror folder's own
  v.free_bytes = 1;
  volumes.push_back(v);
  const auto root = mirror_folder(drive.point(), a);

  const auto state = home();
  auto list = sm::mirrors_list(*state);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  const auto df =
      qor_testkit::run_command("df -B1 --output=size,avail '" + root.string() + "' | tail -n 1");
  ASSERT_EQ(df.status, 0) << df.err;
  std::istringstream figures(df.out);
  std::uint64_t size = 0;
  std::uint64_t avail = 0;
  figures >> size >> avail;
  const auto& item = item_of(*list, a);
  EXPECT_EQ(item.at("total_bytes"), size) << item.dump();
  EXPECT_EQ(item.at("free_bytes"), avail) << item.dump();
  EXPECT_EQ(item.at("internal"), false);

  ASSERT_TRUE(drive.pull_out());
  list = sm::mirrors_list(*state);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(item_of(*list, a).at("plugged_in"), false);
  EXPECT_EQ(item_of(*list, a).at("internal"), false) << "remembered while unplugged";
}

}  // namespace
}  // namespace drives_test
