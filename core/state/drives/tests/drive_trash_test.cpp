// A backup drive's trash on the Photo home over a real library, the real
// drive engine and a Mirror folder on a plain folder: the list, photos put
// back on the drive and into the library, and the refusals that leave the
// drive untouched.

#include "qor/state/drives/drive_trash.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "drives_fixture.hpp"
#include "qor/roles/usb/trash.hpp"
#include "qor/state/drives/runs.hpp"

namespace drives_test {
namespace {

using computer_test::hash_of_picture;
using computer_test::picture;

// Starts each test with p0 to p2 in the library and copied to the drive, so that a test only has
// to move drive files into the trash.
class BackupTrash : public Drives {
 protected:
  // The drive must be recorded, and its volume and Mirror folder must stand, before
  // mirror_copy_now can find it by its id. That call only prepares the run; run_usb carries it
  // out. If an ASSERT fails here, gtest skips the test body.
  void SetUp() override {
    Drives::SetUp();
    for (std::uint32_t i = 0; i < 3; ++i) put(rel(i), picture(i));
    scan();
    record_drive(a, "Stick");
    volumes.push_back(volume("usb1", usb));
    root = mirror_folder(usb, a);
    state = home();
    // A first pass puts the photos on the drive.
    auto pending = sm::mirror_copy_now(*state, a.text());
    ASSERT_TRUE(pending.has_value()) << error_of(pending.error());
    auto report = sm::run_usb(*state, std::move(*pending), std::nullopt);
    ASSERT_TRUE(report.has_value()) << error_of(report.error());
  }

  static std::string rel(std::uint32_t i) { return "Mum/p" + std::to_string(i) + ".png"; }

  // Puts a photo of the drive into its trash as a pass would.
  void trash_on_drive(std::uint32_t i) {
    // Works on the Mirror folder directly, without a run of the engine. The hash has to be the
    // photo's own, because a restore asks for photos by hash.
    const qor_roles::usb::DriveLayout layout(root);
    const auto env = sm::usb_env(*state, *lib);
    ASSERT_TRUE(qor_roles::usb::trash::DriveTrash(layout, *env)
                    .move_in(rel(i), hash_of_picture(i), false)
                    .has_value());
  }

  // Empties the receiver, so each call returns just the events sent since the call before it.
  std::vector<std::string> events(qor_api::events::Receiver& rx) {
    std::vector<std::string> out;
    while (auto ev = rx.try_recv()) out.push_back((*ev)->type + " " + (*ev)->data.dump());
    return out;
  }

  // Gives the answer's JSON or the error line as one string, so a test can compare success and
  // refusal in the same way.
  std::string restore(const json& body) {
    auto answer = sm::mirror_restore(*state, a.text(), body);
    return answer ? answer->dump() : error_of(answer.error());
  }

  DriveId a = drive_id(0xa1);
  fs::path usb = dir.path() / "media" / "usb";
  fs::path root;
  std::shared_ptr<EngineState> state;
};

// p0 leaves only the drive, p1 leaves both sides and p2 stays where it is, so one restore request
// meets all three outcomes.
TEST_F(BackupTrash, the_list_shows_what_left_the_drive_and_a_restore_brings_it_back_to_both) {
  trash_on_drive(0);
  // p1 is gone from the Photo home too: the restore copies it back there.
  fs::remove(library / rel(1));
  // Moves the test's own clock, so a day passes between the two scans without waiting.
  clock->advance(std::chrono::seconds(1));
  scan();
  clock->advance(std::chrono::hours(24));
  scan();
  trash_on_drive(1);

  auto list = sm::mirror_trash(*state, a.text());
  ASSERT_TRUE(list.has_value()) << error_of(list.error());
  ASSERT_EQ(list->at("items").size(), 2U) << list->dump();
  EXPECT_EQ(list->at("next_cursor"), nullptr);
  for (const auto& item : list->at("items")) {
    EXPECT_EQ(item.at("why"), "removed_in_app");
    // Relies on p0 and p1 being equally large, as picture(0) stands for both.
    EXPECT_EQ(item.at("size_bytes"), picture(0).size());
  }
  EXPECT_FALSE(fs::exists(root / rel(0)));

  // Subscribed only now, so events from the setup and the scans do not show up in the checks
  // below.
  auto rx = bus->subscribe();
  const auto p0 = hash_of_picture(0).text();
  const auto p1 = hash_of_picture(1).text();
  const auto p2 = hash_of_picture(2).text();
  // The 7 is not a string and is passed over: it appears neither in restored nor in not_found. A
  // string that is no hash refuses the whole request instead, as the next test shows.
  const auto answer = json::parse(restore({{"hashes", json::array({7, p0, p1, p2})}}));
  EXPECT_EQ(answer.at("not_found"), json::array({p2})) << "p2 was never in the trash";
  ASSERT_EQ(answer.at("restored").size(), 2U) << answer.dump();
  // Picks the expected object by hash, so the order of the restored items does not matter.
  for (const auto& item : answer.at("restored")) {
    if (item.at("hash") == p0) {
      EXPECT_EQ(item, json({{"hash", p0}, {"path", rel(0)}, {"photo_home", "already_here"}}));
    } else {
      EXPECT_EQ(
          item,
          json({{"hash", p1}, {"path", rel(1)}, {"photo_home", "copied"}, {"photo_path", rel(1)}}));
    }
  }
  EXPECT_EQ(qor_testkit::read_file(root / rel(0)), picture(0));
  EXPECT_EQ(qor_testkit::read_file(library / rel(1)), picture(1));
  // The library's event comes before the drive's. It counts one added photo, p1, since p0 was
  // still in the library.
  EXPECT_EQ(events(rx), (std::vector<std::string>{
                            R"(photos.changed {"added":1,"changed":0,"gone":0,"rebuild":false})",
                            "mirror.changed " + json({{"mirror_id", a.text()}}).dump()}));

  // Nothing put back: the drive list hears of it, the library does not.
  EXPECT_EQ(restore({{"hashes", json::array({p2})}}),
            json({{"restored", json::array()}, {"not_found", json::array({p2})}}).dump());
  // An empty list is a valid request, unlike a missing one, and still sends its mirror.changed.
  // That makes two events, one for each of these calls.
  EXPECT_EQ(restore({{"hashes", json::array()}}),
            json({{"restored", json::array()}, {"not_found", json::array()}}).dump());
  EXPECT_EQ(events(rx), std::vector<std::string>(
                            2, "mirror.changed " + json({{"mirror_id", a.text()}}).dump()));
}

TEST_F(BackupTrash, a_bad_request_leaves_the_drive_untouched) {
  trash_on_drive(0);
  const auto p0 = hash_of_picture(0).text();
  auto rx = bus->subscribe();
  const auto hashes_field = R"({"fields":[{"field":"hashes","problem":"required"}]})";
  // p0 is valid and in the trash, so this also shows that the whole list is checked before
  // anything is moved; the file check below would find p0 otherwise.
  EXPECT_EQ(restore({{"hashes", json::array({p0, "not a hash"})}}), "400 bad_request bad hash");
  // A bare string in place of the list and a body that is itself a list get the same answer as a
  // missing field.
  EXPECT_EQ(restore({{"hashes", p0}}), std::string("422 validation_failed hashes ") + hashes_field);
  EXPECT_EQ(restore(json::array({p0})),
            std::string("422 validation_failed hashes ") + hashes_field);
  EXPECT_FALSE(fs::exists(root / rel(0))) << "the good hash was put back all the same";
  EXPECT_TRUE(events(rx).empty());

  EXPECT_EQ(refusal(sm::mirror_trash(*state, drive_id(0xee).text())),
            "404 not_found no such backup drive");
  // The Mirror folder stays on disk; only the listing loses the volume. A recorded drive then
  // answers 409, while an unknown one got 404 above.
  volumes.clear();
  EXPECT_EQ(refusal(sm::mirror_trash(*state, a.text())),
            R"(409 conflict the drive is not plugged in {"reason":"not_plugged_in"})");
  EXPECT_EQ(refusal(sm::mirror_restore(*state, a.text(), {{"hashes", json::array({p0})}})),
            R"(409 conflict the drive is not plugged in {"reason":"not_plugged_in"})");
}

}  // namespace
}  // namespace drives_test
