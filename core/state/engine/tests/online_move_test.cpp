// The move of the Photo home role between two engine states on 127.0.0.1:
// the new computer joins as a second Photo home and the old one is told
// so, as the move's pairing confirmation does; the new computer's pulls
// copy the library, checked with b3sum, and the old home writes its own
// removal once, leaving the family.
#include <algorithm>
#include <functional>
#include <thread>

#include "qor/net/family/membership.hpp"
#include "qor/roles/move/move_pulls.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "two_engines.hpp"

namespace qor_state::testing {
namespace {

namespace tf = qor_net::testfamily;

class MoveOnline : public HomeAndMirror {
 protected:
  void TearDown() override {
    if (attic) {
      if (auto old = attic->take_node()) run(old->node.shutdown_within(std::chrono::seconds(10)));
    }
    HomeAndMirror::TearDown();
  }

  // The new computer becomes a Photo home member in every record, as the
  // move's pairing admits it.
  void admit_new_home() {
    const auto written =
        f.write(f.root, {f.device_added(f.root, attic_keys->signing_key(), tf::kPhotoHome)});
    std::vector<std::vector<std::uint8_t>> bytes;
    for (const auto& e : written) bytes.emplace_back(e.bytes().begin(), e.bytes().end());
    record.receive(TestFamily::id(f.root), bytes, std::nullopt, clock->wall_ms());
  }

  void start_new_home() {
    attic_clock->set_wall_ms(clock->wall_ms());
    attic = loopback_engine("Attic", dir.path() / "attic-app", attic_clock);
    attic->online().set_parts(qor_state::online::online_parts());
    const fs::path home_photos = photos;
    photos = attic_photos;
    attic->set_library(person_library());
    photos = home_photos;
    run(qor_state::online::start_node_and_mdns(attic, attic_keys, *attic_record,
                                               qor_state::online::kPhotoHome));
    auto installed = attic->installed_node();
    ASSERT_TRUE(installed);
    learn_addresses(installed->node, *node(), TestFamily::id(f.home));
  }

  // b3sum of every file under Sam's folder of `library`, by relative path.
  static std::string sums(const fs::path& library) {
    const auto r = qor_testkit::run_command("cd '" + library.string() +
                                            "' && find Sam -type f | LC_ALL=C sort | xargs b3sum");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // Waits in real time, bounded, for `done`.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 6'000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  qor_crypto::device::SharedDeviceKeys attic_keys = tf::device_keys(0x06);
  const qor_record::ids::DeviceId attic_id{attic_keys->device_id()};
  std::shared_ptr<qor_clock::ManualClock> attic_clock = qor_clock::ManualClock::shared();
  fs::path attic_photos = dir.path() / "AtticPhotos";
  std::optional<qor_net::shared::SharedRecord> attic_record;
  std::shared_ptr<EngineState> attic;
};

TEST_F(MoveOnline, the_new_home_copies_the_library_and_the_old_home_leaves_once) {
  admit_new_home();
  attic_record.emplace(f.record_for(attic_id));
  auto news = record.subscribe();
  start_home();
  // As the confirmation of the move's pairing does.
  state->moves().target_joined(attic_id, "Attic", clock->wall_ms());
  ASSERT_TRUE(fs::exists(photos / ".qor" / "move.json"));
  start_new_home();
  ASSERT_TRUE(attic);

  attic_clock->advance(qor_roles::move::kPullsFirstWait);
  const auto home = TestFamily::id(f.home);
  ASSERT_TRUE(eventually([&] { return state->moves().moved_away(); }))
      << state->moves().move_json().dump();
  ASSERT_TRUE(eventually([&] {
    const auto pulls = attic->moves().pulls();
    const auto it = pulls.find(home);
    return it != pulls.end() && it->second.state == "done";
  })) << attic->moves().pulls_json().dump();

  const std::string old_sums = sums(photos);
  EXPECT_EQ(sums(attic_photos), old_sums);
  EXPECT_EQ(std::count(old_sums.begin(), old_sums.end(), '\n'), home_photos);

  // The old home's record holds exactly one removal of its own.
  int removals = 0;
  while (auto item = news.try_recv()) {
    for (const auto& e : (*item)->entries) {
      if (e.type() == 3 && e.author() == home) ++removals;
    }
  }
  EXPECT_EQ(removals, 1);
  EXPECT_EQ(record.read([&](const auto& r) { return qor_net::family::member_role(r, home); }),
            std::nullopt);
  EXPECT_EQ(state->moves().move_json()["state"], "done");
  const auto done = qor_testkit::run_command("/usr/bin/jq -r '.done_ms | type' '" +
                                             (photos / ".qor" / "move.json").string() + "'");
  EXPECT_EQ(done.out, "number\n");
}

}  // namespace
}  // namespace qor_state::testing
