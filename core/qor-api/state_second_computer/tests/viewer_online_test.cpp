// A Viewer computer's engine beside a Photo home's, both on 127.0.0.1 with
// the node parts the engine runs: the role loop the Viewer's node start
// brings takes the home's catalogue at its first round, tells each state as
// "viewer.changed", and the page then reads "up_to_date" with every photo
// known, as the Viewer's index holds them (read by the sqlite3 tool); a
// home taken down in the middle of a pass leaves the Viewer waiting with
// the error, and once it is back the next round completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../state/tests/forwarding_maker.hpp"
#include "../../state/tests/two_engines.hpp"
#include "qor/api/computer_viewer/viewer_loop.hpp"
#include "qor/api/state/own_viewer.hpp"
#include "qor/api/state_viewer/viewer_home.hpp"
#include "qor/async/time.hpp"
#include "qor/testkit/command.hpp"

namespace qor_api::state::testing {
namespace {

class ViewerOnline : public HomeAndMirror {
 protected:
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
  // Nothing before the loop's first wait has passed on the Viewer's clock.
  EXPECT_TRUE(viewer_states().empty());
  EXPECT_EQ(real::own_viewer(*viewer).live().passes, 0U);

  mirror_clock->advance(computer_viewer::kViewerFirstWait);
  ASSERT_TRUE(round_told()) << ::testing::PrintToString(viewer_states());
  EXPECT_EQ(viewer_states().back(), "up_to_date") << ::testing::PrintToString(viewer_states());

  const auto page = state::viewer::viewer_state(*viewer);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->at("state"), "up_to_date") << page->dump();
  EXPECT_EQ(page->at("photos_known"), 120) << page->dump();
  EXPECT_EQ(page->at("from_id"), TestFamily::id(f.home).text()) << page->dump();
  EXPECT_EQ(real::own_viewer(*viewer).live().passes, 1U);
  EXPECT_EQ(sqlite("SELECT count(*) FROM viewer_catalogue"), "120\n");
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

  StallingMaker(std::shared_ptr<real::HandlerMaker> inner, std::shared_ptr<Gate> gate)
      : ForwardingMaker(std::move(inner)), gate_(std::move(gate)) {}

  std::shared_ptr<qor_net::node::SessionHandler> replica(real::ReplicaInputs in) override {
    return std::make_shared<Stalling>(ForwardingMaker::replica(std::move(in)), gate_);
  }

 private:
  class Stalling final : public qor_net::node::SessionHandler {
   public:
    Stalling(std::shared_ptr<qor_net::node::SessionHandler> inner, std::shared_ptr<Gate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}
    asio::awaitable<void> handle(qor_net::session::Session session,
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
  start(real::kPhotoHome);
  ASSERT_TRUE(node());
  start_viewer();

  mirror_clock->advance(computer_viewer::kViewerFirstWait);
  // Bounded in real time: the round crosses real sockets.
  for (int i = 0; i < 12'000 && !gate->entered; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(gate->entered) << "the Viewer's pass never reached the home";
  gate->release = true;
  stop_node();
  ASSERT_TRUE(round_told()) << ::testing::PrintToString(viewer_states());
  ASSERT_EQ(viewer_states().back(), "waiting") << ::testing::PrintToString(viewer_states());
  const auto down = real::own_viewer(*viewer).live();
  ASSERT_TRUE(down.reason.has_value());
  EXPECT_NE(*down.reason, "not_complete") << "the error of the round is not shown";
  ASSERT_TRUE(down.from.has_value());
  EXPECT_EQ(down.from->first, TestFamily::id(f.home));
  EXPECT_EQ(down.passes, 0U) << "a round that failed counted as a pass";
  const auto page = state::viewer::viewer_state(*viewer);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->at("state"), "waiting") << page->dump();
  EXPECT_EQ(page->at("reason"), *down.reason) << page->dump();

  // Back on a port of its own, which the Viewer learns. The loop's short
  // wait after trouble is shown on scripted homes; here the page's sync-now
  // ends that wait, which it does whether or not the loop is parked in it
  // yet (a moved clock would be missed by a wait not yet begun).
  start(real::kPhotoHome);
  ASSERT_TRUE(node());
  learn_addresses(viewer->installed_node()->node, *node(), TestFamily::id(f.home));
  heard.clear();
  ASSERT_TRUE(state::viewer::viewer_sync_now(*viewer).has_value());
  ASSERT_TRUE(round_told()) << ::testing::PrintToString(viewer_states());
  EXPECT_EQ(viewer_states().back(), "up_to_date") << ::testing::PrintToString(viewer_states());
  EXPECT_EQ(real::own_viewer(*viewer).live().passes, 1U);
  EXPECT_EQ(real::own_viewer(*viewer).live().reason, std::nullopt);
  EXPECT_EQ(sqlite("SELECT count(*) FROM viewer_catalogue"), "40\n");
}

}  // namespace
}  // namespace qor_api::state::testing
