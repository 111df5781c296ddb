// A Viewer computer's engine beside a Photo home's, both on 127.0.0.1 with
// the node parts the engine runs: the role loop the Viewer's node start
// brings takes the home's catalogue at its first round, tells each state as
// "viewer.changed", and the page then reads "up_to_date" with every photo
// known, as the Viewer's index holds them (read by the sqlite3 tool); a
// home taken down in the middle of a pass leaves the Viewer waiting with
// the error, and once it is back the next round completes. Photos the
// Viewer carries for a phone reach the phone's person folder on the Photo
// home at its take-now, byte for byte by b3sum, and leave the carry folder.
// A photo kept on the Viewer has its original fetched by the next round; an
// album kept there comes as copies in its "Albums/" folder and goes again
// once no longer kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "forwarding_maker.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/api/routes_albums/album_routes.hpp"
#include "qor/api/server/server.hpp"
#include "qor/async/time.hpp"
#include "qor/library/incoming/incoming.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "qor/record/formats/crypto.hpp"
#include "qor/roles/carry/carry_pulls.hpp"
#include "qor/roles/viewer/viewer_loop.hpp"
#include "qor/state/engine/own_viewer.hpp"
#include "qor/state/viewer/kept.hpp"
#include "qor/state/viewer/kept_plan.hpp"
#include "qor/state/viewer/viewer_home.hpp"
#include "qor/testkit/command.hpp"
#include "served.hpp"
#include "two_engines.hpp"
#include "ws_client.hpp"

namespace qor_state::testing {
namespace {

class ViewerOnline : public HomeAndMirror {
 protected:
  // The Viewer as the engine's start wires it: each round asks the engine
  // state for its kept albums, before the first round begins.
  void start_viewer() {
    HomeAndMirror::start_viewer();
    viewer->set_viewer_follow(qor_state::viewer::album_watch_follow(viewer));
  }

  // The "viewer.changed" states told so far, in order.
  std::vector<std::string> viewer_states() {
    told();
    std::vector<std::string> out;
    for (const auto& [type, data] : heard) {
      if (type == "viewer.changed") out.push_back(data.at("state").get<std::string>());
    }
    return out;
  }

  // Waits in real time, bounded, for a round's end: a state told since
  // `heard` was last cleared that is not one of a round under way.
  bool round_told() {
    for (int i = 0; i < 12'000; ++i) {
      const auto s = viewer_states();
      if (!s.empty() && s.back() != "syncing" && s.back() != "copying_albums") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A photo the family's phone gave the Viewer while the home was away,
  // placed as its backup handler places one.
  qor_record::ids::Hash32 carry(const std::string& bytes, int n) {
    namespace incoming = qor_library::incoming;
    const auto library = *viewer->library();
    const auto& in = library.paths().incoming;
    fs::create_directories(in);
    incoming::Finished part;
    part.part_path = in / ("c" + std::to_string(n) + ".part");
    part.meta_path = in / ("c" + std::to_string(n) + ".json");
    qor_testkit::write_file(part.part_path, bytes);
    qor_testkit::write_file(part.meta_path, "{}");
    part.hash = qor_record::crypto::blake3_256(bytes);
    part.size = bytes.size();
    part.device = TestFamily::id(f.phone);
    part.meta.file_name = "IMG_" + std::to_string(n) + ".JPG";
    part.meta.transfer =
        incoming::item_transfer_id(incoming::kKindOriginal, "item-" + part.hash.text());
    part.meta.purpose = "carry";
    part.meta.source = part.device.text();
    part.meta.expected_size = part.size;
    part.meta.expected_hash = part.hash.text();
    part.meta.kind = "original";
    const auto hash = part.hash;
    const auto placed = library.carry_place(std::move(part));
    EXPECT_TRUE(placed.has_value()) << (placed ? std::string() : placed.error().debug());
    return hash;
  }

  // The "viewer.changed" states the page's event socket `ws` read, up to
  // and with the first `until` (the socket's other events skipped); each
  // read is bounded in real time, so a state never told ends the list.
  static std::vector<std::string> socket_states(qor_api::testing::WsClient& ws,
                                                const std::string& until) {
    std::vector<std::string> out;
    for (int i = 0; i < 2'000; ++i) {
      const auto got = ws.read();
      if (!got || got->closed) break;
      const auto frame = nlohmann::json::parse(got->text);
      if (frame.value("type", "") != "viewer.changed") continue;
      out.push_back(frame.at("data").at("state").get<std::string>());
      if (out.back() == until) break;
    }
    return out;
  }

  std::string sqlite(const std::string& query) {
    const auto db = viewer->library()->index_path().string();
    const auto r = qor_testkit::run_command("sqlite3 '" + db + "' '" + query + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
};

TEST_F(ViewerOnline, the_loop_of_the_node_start_brings_the_homes_catalogue_at_its_first_round) {
  home_photos = 120;
  start_home();
  start_viewer();
  // The page's event socket on the Viewer's own API, open before the round.
  qor_api::testing::Served api(
      [](qor_api::server::Router& r) {
        r.route("/api/v1/events/ticket", {{"POST", qor_api::server::post_events_ticket}});
        r.route("/api/v1/events", {{"GET", qor_api::server::get_events}});
      },
      qor_api::server::AppState{viewer, bus, std::make_shared<qor_api::jobs::JobStore>(), {}},
      "qor://localhost");
  const auto ticket = api.call("POST", "/api/v1/events/ticket");
  ASSERT_EQ(ticket.status, 200) << ticket.body.dump();
  qor_api::testing::WsClient ws(
      api.port(), "/api/v1/events?ticket=" + ticket.body.at("ticket").get<std::string>(),
      "qor://localhost");
  ASSERT_TRUE(ws.ok()) << ws.status();
  // Nothing before the loop's first wait has passed on the Viewer's clock.
  EXPECT_TRUE(viewer_states().empty());
  EXPECT_EQ(qor_state::online::own_viewer(*viewer).live().passes, 0U);

  mirror_clock->advance(qor_roles::viewer::kViewerFirstWait);
  ASSERT_TRUE(round_told()) << ::testing::PrintToString(viewer_states());
  EXPECT_EQ(viewer_states().back(), "up_to_date") << ::testing::PrintToString(viewer_states());

  const auto page = qor_state::viewer::viewer_state(*viewer);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->at("state"), "up_to_date") << page->dump();
  EXPECT_EQ(page->at("photos_known"), 120) << page->dump();
  EXPECT_EQ(page->at("from_id"), TestFamily::id(f.home).text()) << page->dump();
  EXPECT_EQ(qor_state::online::own_viewer(*viewer).live().passes, 1U);
  EXPECT_EQ(sqlite("SELECT count(*) FROM viewer_catalogue"), "120\n");
  // The page hears the round as the bus told it: under way, then its end.
  const auto heard_by_page = socket_states(ws, "up_to_date");
  ASSERT_FALSE(heard_by_page.empty());
  EXPECT_EQ(heard_by_page.front(), "syncing") << ::testing::PrintToString(heard_by_page);
  EXPECT_EQ(heard_by_page.back(), "up_to_date") << ::testing::PrintToString(heard_by_page);
}

// The Photo home's first replica session stalls until the test lets it go,
// then drops: the home taken down in the middle of a Viewer's pass. Later
// sessions are served as usual.
class StallingMaker final : public ForwardingMaker {
 public:
  struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
  };

  StallingMaker(std::shared_ptr<qor_state::online::HandlerMaker> inner, std::shared_ptr<Gate> gate)
      : ForwardingMaker(std::move(inner)), gate_(std::move(gate)) {}

  std::shared_ptr<qor_net::node::SessionHandler> replica(
      qor_state::online::ReplicaInputs in) override {
    return std::make_shared<Stalling>(ForwardingMaker::replica(std::move(in)), gate_);
  }

 private:
  class Stalling final : public qor_net::node::SessionHandler {
   public:
    Stalling(std::shared_ptr<qor_net::node::SessionHandler> inner, std::shared_ptr<Gate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}
    boost::asio::awaitable<void> handle(qor_net::session::Session session,
                                        qor_net::node::Node node) override {
      if (!gate_->entered.exchange(true)) {
        // Bounded in real time, so that a test that fails never hangs.
        const auto clock = qor_clock::SystemClock::shared();
        for (int i = 0; i < 12'000 && !gate_->release; ++i)
          co_await qor_async::sleep(clock, std::chrono::milliseconds(10));
        co_return;
      }
      co_await inner_->handle(std::move(session), std::move(node));
    }

   private:
    std::shared_ptr<qor_net::node::SessionHandler> inner_;
    std::shared_ptr<Gate> gate_;
  };

  std::shared_ptr<Gate> gate_;
};

TEST_F(ViewerOnline, a_home_gone_mid_pass_leaves_it_waiting_and_once_back_a_round_completes) {
  home_photos = 40;
  start_home();
  auto gate = std::make_shared<StallingMaker::Gate>();
  auto stalling = parts();
  stalling.handlers = std::make_shared<StallingMaker>(stalling.handlers, gate);
  stop_node();
  state->online().set_parts(stalling);
  start(qor_state::online::kPhotoHome);
  ASSERT_TRUE(node());
  start_viewer();

  mirror_clock->advance(qor_roles::viewer::kViewerFirstWait);
  // Bounded in real time: the round crosses real sockets.
  for (int i = 0; i < 12'000 && !gate->entered; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(gate->entered) << "the Viewer's pass never reached the home";
  gate->release = true;
  stop_node();
  ASSERT_TRUE(round_told()) << ::testing::PrintToString(viewer_states());
  ASSERT_EQ(viewer_states().back(), "waiting") << ::testing::PrintToString(viewer_states());
  const auto down = qor_state::online::own_viewer(*viewer).live();
  ASSERT_TRUE(down.reason.has_value());
  EXPECT_NE(*down.reason, "not_complete") << "the error of the round is not shown";
  ASSERT_TRUE(down.from.has_value());
  EXPECT_EQ(down.from->first, TestFamily::id(f.home));
  EXPECT_EQ(down.passes, 0U) << "a round that failed counted as a pass";
  const auto page = qor_state::viewer::viewer_state(*viewer);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->at("state"), "waiting") << page->dump();
  EXPECT_EQ(page->at("reason"), *down.reason) << page->dump();

  // Back on a port of its own, which the Viewer learns. The loop's short
  // wait after trouble is shown on scripted homes; here the page's sync-now
  // ends that wait, which it does whether or not the loop is parked in it
  // yet (a moved clock would be missed by a wait not yet begun).
  start(qor_state::online::kPhotoHome);
  ASSERT_TRUE(node());
  learn_addresses(viewer->installed_node()->node, *node(), TestFamily::id(f.home));
  heard.clear();
  ASSERT_TRUE(qor_state::viewer::viewer_sync_now(*viewer).has_value());
  ASSERT_TRUE(round_told()) << ::testing::PrintToString(viewer_states());
  EXPECT_EQ(viewer_states().back(), "up_to_date") << ::testing::PrintToString(viewer_states());
  EXPECT_EQ(qor_state::online::own_viewer(*viewer).live().passes, 1U);
  EXPECT_EQ(qor_state::online::own_viewer(*viewer).live().reason, std::nullopt);
  EXPECT_EQ(sqlite("SELECT count(*) FROM viewer_catalogue"), "40\n");
}

TEST_F(ViewerOnline, carried_photos_reach_the_phones_person_folder_at_the_homes_take_now) {
  start_home();
  start_viewer();
  const std::vector<std::string> bytes = {jpeg_like("carried on a trip 1"),
                                          jpeg_like("carried on a trip 2")};
  std::vector<qor_record::ids::Hash32> hashes;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    hashes.push_back(carry(bytes[i], static_cast<int>(i)));
  ASSERT_EQ(viewer->library()->carried().size(), 2U);
  learn_addresses(*node(), viewer->installed_node()->node, TestFamily::id(f.viewer));

  // Asked before the first round: the wake waits for the pulls' first
  // wait, which it then ends at once.
  ASSERT_TRUE(qor_state::viewer::carry_take_now(*state).has_value());
  clock->advance(qor_roles::carry::kCarryFirstWait);
  bool done = false;
  for (int i = 0; i < 12'000 && !done; ++i) {
    told();
    done = std::ranges::any_of(heard, [](const auto& e) {
      return e.first == "carry.changed" && e.second.value("state", "") == "done";
    });
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(done) << "no carry pull ended";
  const auto listed = qor_state::viewer::carry_list(*state);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->at("viewers").size(), 1U) << listed->dump();
  EXPECT_EQ(listed->at("viewers")[0].value("state", ""), "done") << listed->dump();

  // b3sum finds each photo once in the home's folder, in the phone's
  // folder inside its person's (neither has a name in the test family, so
  // both folders have their fallback names).
  const auto sums = qor_testkit::run_command(
      "cd '" + photos.string() +
      "' && find . -path ./.qor -prune -o -type f -print0 | xargs -0 b3sum");
  ASSERT_EQ(sums.status, 0) << sums.err;
  for (const auto& h : hashes) {
    const auto at = sums.out.find(h.text() + "  ./");
    ASSERT_NE(at, std::string::npos) << h.text() << " not in\n" << sums.out;
    EXPECT_EQ(sums.out.find(h.text(), at + 1), std::string::npos) << sums.out;
    const auto line = sums.out.substr(at, sums.out.find('\n', at) - at);
    EXPECT_NE(line.find("  ./Person/Device/"), std::string::npos) << line;
    EXPECT_TRUE(home_library->holds(h).value_or(false)) << h.text();
  }
  // The Viewer's carry folder gives them up once the home holds them.
  for (int i = 0; i < 12'000 && !viewer->library()->carried().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(viewer->library()->carried().empty());
}

TEST_F(ViewerOnline, a_kept_photo_has_its_original_fetched_by_the_next_round) {
  home_photos = 5;
  start_home();
  start_viewer();
  mirror_clock->advance(qor_roles::viewer::kViewerFirstWait);
  ASSERT_TRUE(round_told()) << ::testing::PrintToString(viewer_states());
  ASSERT_EQ(viewer_states().back(), "up_to_date");
  const auto kept = qor_record::crypto::blake3_256(jpeg_like("photo 2"));
  auto here = viewer->library()->local_original(kept);
  ASSERT_TRUE(here.has_value());
  ASSERT_FALSE(here->has_value()) << "a catalogue holds no original";

  // Keeping wakes the loop, whose next round fetches the original.
  heard.clear();
  const nlohmann::json body = {{"photos", {kept.text()}}};
  auto keeping = qor_state::viewer::viewer_keep(*viewer, body, true);
  ASSERT_TRUE(keeping.has_value()) << keeping.error().message();
  ASSERT_TRUE(round_told()) << ::testing::PrintToString(viewer_states());
  EXPECT_EQ(viewer_states().back(), "up_to_date") << ::testing::PrintToString(viewer_states());
  here = viewer->library()->local_original(kept);
  ASSERT_TRUE(here.has_value());
  ASSERT_TRUE(here->has_value()) << "the kept photo's original was not fetched";
  const auto fetched = qor_testkit::run_command("b3sum --no-names '" + (*here)->string() + "'");
  const auto at_home =
      qor_testkit::run_command("b3sum --no-names '" + (photos / photo_rel(2)).string() + "'");
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  ASSERT_EQ(at_home.status, 0) << at_home.err;
  EXPECT_EQ(fetched.out, at_home.out);
  EXPECT_EQ(fetched.out, kept.text() + "\n");
}

// An album made by hand on the home and kept on the Viewer comes as copies
// of the home's originals in the Viewer's "Albums/<name>/", byte for byte
// by b3sum; once no longer kept, the next round removes them, the home
// having confirmed it holds those photos.
TEST_F(ViewerOnline, a_kept_album_comes_as_copies_and_goes_once_no_longer_kept) {
  home_photos = 4;
  start_home();
  nlohmann::json hashes = nlohmann::json::array();
  for (int n : {1, 3})
    hashes.push_back(
        qor_record::crypto::blake3_256(jpeg_like("photo " + std::to_string(n))).text());
  const auto made = qor_api::routes_albums::engine_album_host(state)->create_album(
      std::nullopt, {{"name", "Beach"}, {"hashes", hashes}});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const std::string id = made->at("id");
  start_viewer();
  mirror_clock->advance(qor_roles::viewer::kViewerFirstWait);
  ASSERT_TRUE(round_told()) << ::testing::PrintToString(viewer_states());
  ASSERT_EQ(viewer_states().back(), "up_to_date");

  heard.clear();
  auto keeping = qor_state::viewer::viewer_keep(*viewer, {{"albums", {id}}}, true);
  ASSERT_TRUE(keeping.has_value()) << keeping.error().message();
  ASSERT_TRUE(round_told()) << ::testing::PrintToString(viewer_states());
  EXPECT_EQ(viewer_states().back(), "up_to_date") << ::testing::PrintToString(viewer_states());
  const fs::path album = dir.path() / "ViewerPhotos" / "Albums" / "Beach";
  const auto sums = qor_testkit::run_command("cd '" + album.string() + "' && b3sum --no-names *");
  ASSERT_EQ(sums.status, 0) << sums.err;
  std::vector<std::string> got;
  for (std::size_t at = 0, end; (end = sums.out.find('\n', at)) != std::string::npos; at = end + 1)
    got.push_back(sums.out.substr(at, end - at));
  std::ranges::sort(got);
  std::vector<std::string> want = hashes;
  std::ranges::sort(want);
  EXPECT_EQ(got, want) << sums.out;

  heard.clear();
  auto stopping = qor_state::viewer::viewer_keep(*viewer, {{"albums", {id}}}, false);
  ASSERT_TRUE(stopping.has_value()) << stopping.error().message();
  ASSERT_TRUE(round_told()) << ::testing::PrintToString(viewer_states());
  EXPECT_EQ(viewer_states().back(), "up_to_date") << ::testing::PrintToString(viewer_states());
  const bool left = fs::exists(album) && !fs::is_empty(album);
  EXPECT_FALSE(left) << "copies left in " << album;
  // The home's originals are untouched.
  for (int n = 0; n < home_photos; ++n) EXPECT_TRUE(fs::exists(photos / photo_rel(n))) << n;
}

}  // namespace
}  // namespace qor_state::testing
