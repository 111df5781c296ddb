// A Mirror computer's engine state beside a Photo home's, both on
// 127.0.0.1: the Mirror's node starts the real role loop, whose first round
// copies the home's photos byte for byte and records the complete copy in
// both family records.
#include <chrono>
#include <thread>

#include "online_fixture.hpp"
#include "qor/api/computer_mirror/mirror_loop.hpp"
#include "qor/api/computer_mirror/roles.hpp"
#include "qor/index/scan/listing.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/testkit/files.hpp"

namespace qor_api::state::testing {
namespace {

using namespace std::chrono_literals;

class MirrorLoopOnline : public OnlineTest {
 protected:
  void TearDown() override {
    if (mirror) {
      if (auto old = mirror->take_node()) run(old->node.shutdown_within(std::chrono::seconds(10)));
    }
    OnlineTest::TearDown();
  }

  // An engine state whose node's QUIC runs on the system clock: a
  // handshake needs time to pass.
  std::shared_ptr<EngineState> engine(std::string name, fs::path app,
                                      std::shared_ptr<qor_clock::ManualClock> on) {
    EngineStateConfig c;
    c.clock = std::move(on);
    c.app_version = "1.2.3";
    c.computer_name = std::move(name);
    c.app_data = std::move(app);
    c.events = bus;
    c.node.bind_ipv4 = 0x7f000001;
    c.node.port = 0;
    c.node.node_switch = false;
    StateSeams seams;
    seams.transport_clock = qor_clock::SystemClock::shared();
    return EngineState::create(std::move(c), std::move(seams));
  }

  // The Photo home with three photos in Sam's folder, found by a scan.
  void start_home() {
    state = engine("Kitchen", app_data, clock);
    state->online().set_parts(parts());
    auto library = person_library();
    for (int n = 0; n < 3; ++n) {
      put("Sam/p" + std::to_string(n) + ".jpg", jpeg_like("photo " + std::to_string(n)));
    }
    auto scanned = library.scan(qor_index::scan::Scope::all());
    ASSERT_TRUE(scanned.has_value()) << scanned.error().debug();
    state->set_library(library);
    start(real::kPhotoHome);
    ASSERT_TRUE(node());
  }

  // The Mirror with an empty library of its own, knowing where the home is.
  void start_mirror() {
    // The Mirror's clock reads as the home's: a skew between them would keep
    // the Mirror's own entries out of the record.
    mirror_clock->set_wall_ms(clock->wall_ms());
    mirror = engine("Study", dir.path() / "mirror-app", mirror_clock);
    mirror->online().set_parts(real::stand_in_parts());
    const fs::path home_photos = photos;
    photos = mirror_photos;
    mirror->set_library(person_library());
    photos = home_photos;
    run(real::start_node_and_mdns(mirror, f.mirror_keys, mirror_record, real::kMirror));
    auto installed = mirror->installed_node();
    ASSERT_TRUE(installed);
    for (const auto& a : node()->bound_addrs()) {
      installed->node.ctx()->addresses.learn(TestFamily::id(f.home), qor_net::endpoint::to_book(a),
                                             2, qor_clock::SystemClock::shared()->wall_ms());
    }
  }

  // The "mirror.changed" states told so far.
  std::vector<std::string> told() {
    for (const auto& [type, data] : events()) {
      if (type == "mirror.changed") states.push_back(data.at("state").get<std::string>());
    }
    return states;
  }

  // Moves the Mirror's clock past the loop's first wait, which counts from
  // the node's start, and waits in real time, bounded, for the round's end.
  bool first_round_ends() {
    mirror_clock->advance(computer_mirror::kMirrorFirstWait);
    for (int i = 0; i < 12'000; ++i) {
      const auto s = told();
      if (!s.empty() && s.back() != "copying") return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<qor_clock::ManualClock> mirror_clock = qor_clock::ManualClock::shared();
  fs::path mirror_photos = dir.path() / "MirrorPhotos";
  qor_net::shared::SharedRecord mirror_record{f.record_for(TestFamily::id(f.mirror))};
  std::shared_ptr<EngineState> mirror;
  std::vector<std::string> states;
};

TEST_F(MirrorLoopOnline, the_first_round_copies_the_home_and_records_the_copy_in_both_records) {
  start_home();
  start_mirror();

  ASSERT_TRUE(first_round_ends()) << "states told: " << ::testing::PrintToString(states);
  // Copying with each progress report, then the pass's end.
  EXPECT_EQ(states.front(), "copying");
  EXPECT_EQ(states.back(), "up_to_date");

  std::uint64_t bytes = 0;
  for (int n = 0; n < 3; ++n) {
    const std::string rel = "Sam/p" + std::to_string(n) + ".jpg";
    const auto want = qor_testkit::read_file(photos / rel);
    bytes += want.size();
    EXPECT_EQ(qor_testkit::read_file(mirror_photos / rel), want) << rel;
  }

  const auto me = TestFamily::id(f.mirror);
  const auto own = computer_mirror::recorded_status(mirror_record, me);
  ASSERT_TRUE(own.has_value()) << "the Mirror recorded no complete copy";
  EXPECT_EQ(own->photo_count, 3U);
  EXPECT_EQ(own->photos_bytes, bytes);
  EXPECT_GT(own->last_complete_ms, 0U);
  // The second exchange took the entry to the home.
  EXPECT_EQ(computer_mirror::recorded_status(record, me), own);
}

}  // namespace
}  // namespace qor_api::state::testing
