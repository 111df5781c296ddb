// Taking a backup drive out of the family on the Photo home: the record's
// removal entry (read back by Python's cbor2), a running copy asked to
// stop, the drive's runs forgotten, and the drive's files left alone.

#include "qor/state/drives/remove.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drives_fixture.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/hex.hpp"

namespace drives_test {
namespace {

class RemoveDrive : public Drives {
 protected:
  // The bytes of the last entry of type `type` this computer wrote.
  std::vector<std::uint8_t> last_entry(const EngineState& state, std::uint64_t type) {
    std::vector<std::uint8_t> out;
    state.record()->read([&](const qor_record::record::FamilyRecord& record) {
      for (const auto& e : record.log(TestFamily::id(f.home)))
        if (e.type() == type) out.assign(e.bytes().begin(), e.bytes().end());
    });
    return out;
  }
};

TEST_F(RemoveDrive, the_record_marks_the_drive_removed_and_its_running_copy_stops) {
  const auto a = drive_id(0xa1);
  record_drive(a, "Stick");
  const auto usb = dir.path() / "media" / "usb";
  volumes.push_back(volume("usb1", usb));
  const auto root = mirror_folder(usb, a);
  fs::create_directories(root / "Mum");
  qor_testkit::write_file(root / "Mum" / "p0.png", "kept");
  const auto state = home();
  auto rx = bus->subscribe();

  auto run = state->usb_mirrors().begin(a.text(), {});
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(sm::mirror_remove(*state, a.text()).has_value());
  EXPECT_TRUE(run->cancel_flag()->load()) << "the copy was not asked to stop";

  // Type 10, its body {0: the drive's 16 bytes}, as another reader sees it.
  const auto entry = last_entry(*state, 10);
  ASSERT_FALSE(entry.empty());
  const auto file = dir.path() / "removal.cbor";
  qor_testkit::write_file(file, std::string(entry.begin(), entry.end()));
  const auto read = qor_testkit::run_command(
      "/usr/bin/python3 -c \"import cbor2,sys; e=cbor2.loads(open(sys.argv[1],'rb').read()); "
      "sys.exit(0 if e[6] == 10 and e[7] == {0: bytes.fromhex(sys.argv[2])} else 1)\" '" +
      file.string() + "' " + qor_testkit::to_hex(a.bytes));
  EXPECT_EQ(read.status, 0) << read.err;

  ASSERT_TRUE(rx.try_recv().has_value());
  EXPECT_TRUE(sm::usb_recorded(*state->record()).empty());
  EXPECT_EQ(error_of(sm::usb_find(*state, a.text()).error()), "404 not_found no such backup drive");
  EXPECT_EQ(error_of(sm::mirror_remove(*state, a.text()).error()),
            "404 not_found no such backup drive");
  EXPECT_EQ(qor_testkit::read_file(root / "Mum" / "p0.png"), "kept");
  EXPECT_TRUE(fs::is_regular_file(qor_roles::usb::DriveLayout(root).mirror_json));
}

TEST_F(RemoveDrive, an_unplugged_drive_is_removed_too_and_other_computers_may_not) {
  const auto a = drive_id(0xa1);
  record_drive(a, "In a drawer");
  EXPECT_EQ(error_of(sm::mirror_remove(*engine(TestFamily::id(f.mirror)), a.text()).error()),
            "403 role_not_allowed only a Photo home manages a backup drive");
  // No node keys in place: nobody to sign the removal for.
  EXPECT_EQ(sm::mirror_remove(*engine(TestFamily::id(f.home)), a.text()).error().status(), 500);
  const auto state = home();
  EXPECT_EQ(error_of(sm::mirror_remove(*state, "m" + std::string(26, 'a')).error()),
            "404 not_found no such backup drive");
  ASSERT_TRUE(sm::mirror_remove(*state, a.text()).has_value());
  EXPECT_TRUE(sm::usb_recorded(*state->record()).empty());
}

}  // namespace
}  // namespace drives_test
