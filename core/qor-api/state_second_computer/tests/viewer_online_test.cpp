// A Viewer computer's engine beside a Photo home's, both on 127.0.0.1 with
// the node parts the engine runs: the role loop the Viewer's node start
// brings takes the home's catalogue at its first round, tells each state as
// "viewer.changed", and the page then reads "up_to_date" with every photo
// known, as the Viewer's index holds them (read by the sqlite3 tool).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../../state/tests/two_engines.hpp"
#include "qor/api/computer_viewer/viewer_loop.hpp"
#include "qor/api/state/own_viewer.hpp"
#include "qor/api/state_viewer/viewer_home.hpp"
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

  // Waits in real time, bounded, for a round's end: its final state told
  // after a "syncing".
  bool round_told() {
    for (int i = 0; i < 12'000; ++i) {
      const auto s = viewer_states();
      const auto syncing = std::ranges::find(s, "syncing");
      if (syncing != s.end() && std::find_if(syncing, s.end(), [](const std::string& word) {
                                  return word != "syncing";
                                }) != s.end())
        return true;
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

}  // namespace
}  // namespace qor_api::state::testing
