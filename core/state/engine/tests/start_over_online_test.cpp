// Start over of a live family: a new family's Photo home with its node on
// 127.0.0.1 leaves for first start; the photo folder stays as it was.
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "make_family_fixture.hpp"
#include "qor/state/albums/album_list.hpp"
#include "qor/state/engine/start_over.hpp"

namespace qor_state::testing {
namespace {

class StartOverOnlineTest : public MakeFamilyTest {
 protected:
  // Runs the request, moving the hand-set clock on while it waits.
  std::expected<nlohmann::json, ApiError> start_over(nlohmann::json body) {
    auto run = rt.spawn(state->setup_start_over(std::move(body)));
    while (!run.is_finished()) {
      clock->advance(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto r = run.wait_blocking();
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*r);
  }

  // What rsync would change to make the folder like `before`; empty when
  // nothing differs (none without rsync). The index cache is the open
  // library's own and changes while it runs.
  static std::optional<std::string> differences(const fs::path& before, const fs::path& now) {
    const std::string cmd = "rsync -rcn --itemize-changes --exclude=.qor/cache/ '" +
                            before.string() + "/' '" + now.string() + "/' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (::pclose(p) != 0) return std::nullopt;
    return out;
  }
};

TEST_F(StartOverOnlineTest, ThePhotoHomeLeavesWithoutTellingAndKeepsItsPhotoFolder) {
  make_state();
  ASSERT_TRUE(create());
  ASSERT_TRUE(state->running_node());
  ASSERT_TRUE(fs::exists(app_data / "config.json"));
  qor_testkit::write_file(photos / "Anna" / "beach.jpg", "not really a photo");
  const fs::path before = dir.path() / "before";
  fs::copy(photos, before, fs::copy_options::recursive);

  // One letter short, then a carry check that never comes: the Photo home
  // does not tell the family.
  auto short_name = start_over({{"confirm_family_name", "The Smith"}});
  ASSERT_FALSE(short_name);
  EXPECT_EQ(short_name.error().status(), 422);
  EXPECT_EQ(short_name.error().details(), nlohmann::json({{"reason", "name_does_not_match"}}));
  ASSERT_TRUE(state->running_node());

  // The family's albums as the page would have asked for them.
  auto albums = state->albums_of(false);
  ASSERT_TRUE(albums) << albums.error().message();
  ASSERT_NE(state->album_list().cached(), nullptr);

  log().clear();
  auto r = start_over({{"confirm_family_name", "  the SMITHS "}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, nlohmann::json({{"state", "first_run"},
                                {"main_folder", photos.string()},
                                {"family_told", "not_sent"},
                                {"told_computer", nullptr}}));

  // The family's live handles are gone, and the own state with them.
  EXPECT_FALSE(state->running_node());
  EXPECT_FALSE(state->library());
  EXPECT_EQ(state->installed_node(), nullptr);
  EXPECT_EQ(state->album_list().cached(), nullptr);
  EXPECT_FALSE(fs::exists(app_data / "config.json"));
  EXPECT_FALSE(fs::exists(app_data / "start-over.json"));
  EXPECT_FALSE(fs::exists(keys / ks::key_file_name(ks::KeyItem::DeviceRoot)));
  EXPECT_FALSE(pending_file());
  auto done = log().with_message("start over: finished");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields.at("how"), "family");
  EXPECT_EQ(done[0].fields.at("family_told"), "not_sent");
  EXPECT_EQ(done[0].fields.at("families"), "1");
  EXPECT_EQ(done[0].fields.at("network_nodes"), "1");
  EXPECT_EQ(done[0].fields.at("pointer_files"), "1");
  EXPECT_EQ(done[0].fields.at("marks"), "1");
  EXPECT_EQ(logged("start over: the photo folder is still open after 10 seconds"), 0u);

  // The photo folder, its hidden folder included, is as it was.
  if (auto changed = differences(before, photos)) {
    EXPECT_EQ(*changed, "");
  }
  EXPECT_TRUE(hidden_folder());

  // With no family left and a working key store, there is nothing to start
  // over from.
  auto again = start_over({{"confirm_family_name", "start over"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status(), 412);
}

TEST_F(StartOverOnlineTest, ALibraryHeldElsewhereIsWaitedForTenSecondsAndTheRemovalStillRuns) {
  make_state();
  ASSERT_TRUE(create());
  auto held = state->library();
  ASSERT_TRUE(held);
  log().clear();
  auto r = start_over({{"confirm_family_name", "The Smiths"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(logged("start over: the photo folder is still open after 10 seconds"), 1u);
  EXPECT_FALSE(fs::exists(app_data / "config.json"));
  EXPECT_FALSE(fs::exists(app_data / "start-over.json"));
  EXPECT_EQ(logged("start over: finished"), 1u);
}

TEST_F(StartOverOnlineTest, ASecondRequestAndASettlingBetweenMarkAndRemovalAreRefused) {
  make_state();
  ASSERT_TRUE(create());
  // Held here, the library keeps the request waiting after its mark, on the
  // hand-set clock, until the clock moves.
  ASSERT_TRUE(state->library());
  std::optional<Library> held = *state->library();
  auto run = rt.spawn(state->setup_start_over({{"confirm_family_name", "The Smiths"}}));
  while (!fs::exists(app_data / "start-over.json") || state->running_node()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  auto second = await(state->setup_start_over({{"confirm_family_name", "The Smiths"}}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().status(), 409);
  EXPECT_EQ(second.error().message(), "a start over is already running");
  EXPECT_EQ(second.error().details(), nlohmann::json({{"reason", "running"}}));
  auto settling = await(state->settle_start_over());
  ASSERT_FALSE(settling);
  EXPECT_EQ(settling.error().status(), 409);
  EXPECT_EQ(settling.error().details(), nlohmann::json({{"reason", "running"}}));
  EXPECT_TRUE(fs::exists(app_data / "start-over.json"));

  held.reset();
  while (!run.is_finished()) {
    clock->advance(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto first = run.wait_blocking();
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first) << first->error().message();
  EXPECT_FALSE(state->start_over_running()->load());
  // Accepted again after: nothing is left to start over from now.
  auto after = await(state->setup_start_over({{"confirm_family_name", "start over"}}));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().status(), 412);
}

TEST_F(StartOverOnlineTest, AFailingKeyStoreLeavesTheMarkForTheSettlingToFinish) {
  auto store = std::make_shared<keystore_test::FakeSystemStore>();
  make_state({}, store);
  ASSERT_TRUE(await(qor_state::online::load_device(state)));
  ASSERT_TRUE(create());
  ASSERT_TRUE(store->has(ks::KeyItem::DeviceRoot));
  store->failure = ks::KeyStoreError::unavailable("the keyring crashed");

  auto r = start_over({{"confirm_family_name", "The Smiths"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 500);
  EXPECT_EQ(r.error().message(), "start over could not finish: the keys");
  EXPECT_EQ(r.error().details(), nlohmann::json({{"reason", "start_over_unfinished"}}));
  EXPECT_TRUE(fs::exists(app_data / "start-over.json"));
  EXPECT_FALSE(fs::exists(app_data / "config.json"));
  EXPECT_FALSE(state->running_node());
  EXPECT_FALSE(state->start_over_running()->load());

  store->failure.reset();
  log().clear();
  ASSERT_TRUE(await(state->settle_start_over()));
  EXPECT_FALSE(fs::exists(app_data / "start-over.json"));
  EXPECT_FALSE(store->has(ks::KeyItem::DeviceRoot));
  auto done = log().with_message("start over: finished");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields.at("how"), "earlier_run");
  EXPECT_EQ(done[0].fields.at("pointer_files"), "0");
  EXPECT_EQ(done[0].fields.at("marks"), "1");
}

}  // namespace
}  // namespace qor_state::testing
