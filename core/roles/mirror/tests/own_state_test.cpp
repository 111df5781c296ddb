// This computer's own mirror state as the page reads it, over a real
// library, and the "mirror.changed" that tells the page to read it again.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "home_fixture.hpp"
#include "library_fixture.hpp"
#include "qor/api/events/bus.hpp"
#include "qor/library/qordir/settings.hpp"
#include "qor/roles/mirror/mirrors.hpp"

namespace own_state_test {
namespace {

using namespace qor_roles::mirror;
using nlohmann::json;

// The fixture writes a settings file first and then opens a library on it, so the tests read this
// computer's mirror state over real settings. The 21 in the file is the number they expect back as
// warning_days.
class MirrorOwnState : public library_test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    qor_library::qordir::Settings settings;
    settings.mirror_warning_days = 21;
    nlohmann::ordered_json j;
    to_json(j, settings);
    ASSERT_TRUE(sfs.write_replace(paths.settings_json, j.dump()).has_value());
    auto opened = open();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can dereference lib
    // without checking it.
    ASSERT_TRUE(opened) << opened.error().debug();
    lib = std::move(opened->library);
  }
  // Empty until SetUp has opened the library. Each test gets its own.
  std::optional<Library> lib;
};

TEST_F(MirrorOwnState, DefaultsWithoutAStatusAskForADirectFirstCopy) {
  Mirrors m;
  // The number comes back as trash_count. The nullopt stands for a family record that holds no
  // status of this device yet.
  const json j = m.json(*lib, 0, std::nullopt);
  // The whole object is compared, so an added or missing key fails as well as a wrong value. What
  // is not known yet reads null, while counters read 0.
  EXPECT_EQ(j, json({{"role", "mirror"},
                     {"state", "waiting"},
                     {"first_copy", true},
                     {"path_needed", "direct"},
                     {"reason", nullptr},
                     {"from_id", nullptr},
                     {"from_name", nullptr},
                     {"photos", 0},
                     {"copied", 0},
                     {"bytes", 0},
                     {"copied_bytes", 0},
                     {"failed", 0},
                     {"moved", 0},
                     {"trashed", 0},
                     {"passes", 0},
                     {"last_complete_ms", nullptr},
                     {"photo_count", nullptr},
                     {"photos_bytes", nullptr},
                     {"trash_count", 0},
                     {"warning_days", 21},
                     {"main_folder", library.string()}}));
}

TEST_F(MirrorOwnState, TheLoopsStateAndTheRecordedStatus) {
  Mirrors m;
  const DeviceId home = computer_mirror_test::device(0x44);
  // The lambda edits the live state that json reads, as the mirror loop would between two readings
  // of the page.
  m.set([&](Live& l) {
    l.state = "waiting";
    l.reason = "not_complete";
    l.from = {{home, "Study"}};
    l.last_complete_ms = 77;
    l.passes = 3;
    l.report.asked = 10;
    l.report.copied = 4;
    l.report.already_here = 2;
    l.report.asked_bytes = 1000;
    l.report.copied_bytes = 400;
    l.report.failed = 1;
    l.report.moved = 5;
    l.report.replaced = 6;
  });
  json j = m.json(*lib, 9, std::nullopt);
  EXPECT_EQ(j["reason"], "not_complete");
  EXPECT_EQ(j["from_id"], home.text());
  EXPECT_EQ(j["from_name"], "Study");
  EXPECT_EQ(j["photos"], 10);
  // Files that were already here count as copied: 4 copied and 2 already here make 6 of the 10
  // asked. The byte count takes copied_bytes as it stands.
  EXPECT_EQ(j["copied"], 6);
  EXPECT_EQ(j["bytes"], 1000);
  EXPECT_EQ(j["copied_bytes"], 400);
  EXPECT_EQ(j["failed"], 1);
  EXPECT_EQ(j["moved"], 5);
  // Files the pass replaced are what the page reads as trashed.
  EXPECT_EQ(j["trashed"], 6);
  EXPECT_EQ(j["passes"], 3);
  EXPECT_EQ(j["trash_count"], 9);
  // Without a status the loop's own last completion shows.
  EXPECT_EQ(j["last_complete_ms"], 77);

  // The recorded status holds completion time, files and bytes. Its 86 takes the place of the
  // loop's own 77, and its mere presence ends the first copy and with it the need for a direct
  // path.
  j = m.json(*lib, 0, RecordedStatus{86, 5, 1000});
  EXPECT_EQ(j["first_copy"], false);
  EXPECT_EQ(j["path_needed"], "any");
  EXPECT_EQ(j["last_complete_ms"], 86);
  EXPECT_EQ(j["photo_count"], 5);
  EXPECT_EQ(j["photos_bytes"], 1000);
}

// Publishing compares nothing with the event before: the second "copying" is sent although the
// state did not change between the two calls.
TEST_F(MirrorOwnState, PublishTellsTheStateWordEveryTime) {
  auto bus = std::make_shared<qor_api::events::EventBus>(clock);
  auto rx = bus->subscribe();
  MirrorEnv env{Mirrors(), bus, clock, nullptr};
  publish(env);
  env.mirrors.set([](Live& l) { l.state = "copying"; });
  publish(env);
  publish(env);
  std::vector<json> seen;
  // The loop drains what is already queued and ends at the first empty read, so every publish must
  // come before it.
  while (auto e = rx.try_recv()) {
    EXPECT_EQ((*e)->type, "mirror.changed");
    // The test clock stands still here, so all three events carry the same time.
    EXPECT_EQ((*e)->at_ms, static_cast<std::int64_t>(clock->wall_ms()));
    seen.push_back((*e)->data);
  }
  EXPECT_EQ(seen, (std::vector<json>{
                      {{"state", "waiting"}}, {{"state", "copying"}}, {{"state", "copying"}}}));
}

}  // namespace
}  // namespace own_state_test
