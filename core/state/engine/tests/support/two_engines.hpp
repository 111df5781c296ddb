#pragma once
// A Photo home's engine state and a Mirror's, both on 127.0.0.1 with the
// node parts the engine runs: the home with `home_photos` photos (three
// unless a test sets more) in Sam's folder,
// the Mirror with an empty library of its own that knows where the home is.
// Each engine runs on its own hand-set clock; their QUIC runs on the system
// clock, as a handshake needs time to pass.

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "online_fixture.hpp"
#include "qor/library/scan/listing.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/roles/mirror/mirror_loop.hpp"

namespace qor_state::testing {

class HomeAndMirror : public OnlineTest {
 protected:
  void TearDown() override {
    for (const auto& other : {mirror, viewer}) {
      if (!other) continue;
      if (auto old = other->take_node()) run(old->node.shutdown_within(std::chrono::seconds(10)));
    }
    OnlineTest::TearDown();
  }

  static std::string photo_rel(int n) { return "Sam/p" + std::to_string(n) + ".jpg"; }

  // The Photo home with `home_photos` photos in Sam's folder, found by a
  // scan.
  void start_home() {
    state = loopback_engine("Kitchen", app_data);
    state->online().set_parts(parts());
    home_library = person_library();
    for (int n = 0; n < home_photos; ++n)
      put(photo_rel(n), jpeg_like("photo " + std::to_string(n)));
    auto scanned = home_library->scan(qor_library::scan::Scope::all());
    ASSERT_TRUE(scanned.has_value()) << scanned.error().debug();
    state->set_library(*home_library);
    start(qor_state::online::kPhotoHome);
    ASSERT_TRUE(node());
  }

  // The Mirror with an empty library of its own, knowing where the home is.
  void start_mirror() {
    // The Mirror's clock reads as the home's: a skew between them would keep
    // the Mirror's own entries out of the record.
    mirror_clock->set_wall_ms(clock->wall_ms());
    mirror = loopback_engine("Study", dir.path() / "mirror-app", mirror_clock);
    mirror->online().set_parts(qor_state::online::online_parts());
    const fs::path home_photos = photos;
    photos = mirror_photos;
    mirror->set_library(person_library());
    photos = home_photos;
    run(qor_state::online::start_node_and_mdns(mirror, f.mirror_keys, mirror_record,
                                               qor_state::online::kMirror));
    auto installed = mirror->installed_node();
    ASSERT_TRUE(installed);
    learn_addresses(installed->node, *node(), TestFamily::id(f.home));
  }

  // A Viewer with an empty catalogue of its own, knowing where the home is;
  // its role loop starts with its node and runs its first round once its
  // clock (`mirror_clock`) passed the loop's first wait.
  void start_viewer() {
    // The Viewer's clock reads as the home's: the Viewer holds back, unread,
    // what the home writes more than a day ahead of its own clock.
    mirror_clock->set_wall_ms(clock->wall_ms());
    viewer = loopback_engine("Den", dir.path() / "viewer-app", mirror_clock);
    viewer->online().set_parts(qor_state::online::online_parts());
    const fs::path home_photos = photos;
    photos = dir.path() / "ViewerPhotos";
    viewer->set_library(person_library());
    photos = home_photos;
    run(qor_state::online::start_node_and_mdns(viewer, f.viewer_keys, viewer_record,
                                               qor_state::online::kViewer));
    auto installed = viewer->installed_node();
    ASSERT_TRUE(installed);
    learn_addresses(installed->node, *node(), TestFamily::id(f.home));
  }

  // Where `of` listens, learnt by `in` as a direct address of `id`.
  static void learn_addresses(const qor_net::node::Node& in, const qor_net::node::Node& of,
                              const qor_record::ids::DeviceId& id) {
    for (const auto& a : of.bound_addrs()) {
      in.ctx()->addresses.learn(id, qor_net::endpoint::to_book(a), 2,
                                qor_clock::SystemClock::shared()->wall_ms());
    }
  }

  // The "mirror.changed" states the Mirror told so far; every event both
  // engines published stays in `heard`.
  std::vector<std::string> told() {
    for (auto& [type, data] : events()) {
      // The home tells of the Mirror it serves by its id, not a state.
      if (type == "mirror.changed" && data.contains("state"))
        states.push_back(data.at("state").get<std::string>());
      heard.emplace_back(std::move(type), std::move(data));
    }
    return states;
  }

  // Whether an event `type` naming `id` under `key` came, waiting in real
  // time (bounded) for it.
  bool heard_of(std::string_view type, std::string_view key, const qor_record::ids::DeviceId& id) {
    for (int i = 0; i < 3'000; ++i) {
      told();
      const bool found = std::ranges::any_of(heard, [&](const auto& e) {
        return e.first == type && e.second.value(std::string(key), "") == id.text();
      });
      if (found) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Moves the Mirror's clock past the loop's first wait, which counts from
  // the node's start, and waits for the round's end.
  bool first_round_ends() {
    mirror_clock->advance(qor_roles::mirror::kMirrorFirstWait);
    return round_ends();
  }

  // Waits in real time, bounded, for the end of a round that started, told
  // by a state other than "copying" after the last one told before.
  bool round_ends() {
    const std::size_t before = states.size();
    for (int i = 0; i < 12'000; ++i) {
      const auto s = told();
      if (s.size() > before && s.back() != "copying") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  int home_photos = 3;
  std::optional<Library> home_library;
  std::shared_ptr<qor_clock::ManualClock> mirror_clock = qor_clock::ManualClock::shared();
  fs::path mirror_photos = dir.path() / "MirrorPhotos";
  qor_net::shared::SharedRecord mirror_record{f.record_for(TestFamily::id(f.mirror))};
  std::shared_ptr<EngineState> mirror;
  qor_net::shared::SharedRecord viewer_record{f.record_for(TestFamily::id(f.viewer))};
  std::shared_ptr<EngineState> viewer;
  std::vector<std::string> states;
  std::vector<std::pair<std::string, nlohmann::json>> heard;
};

}  // namespace qor_state::testing
