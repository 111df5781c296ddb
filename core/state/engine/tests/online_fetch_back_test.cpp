// Fetching back between two engines on 127.0.0.1: a photo whose file went
// from the Photo home's folder comes back from the Mirror that copied it,
// through the home's own fetch-back task, and leaves the missing list.
#include <chrono>

#include "qor/async/time.hpp"
#include "qor/roles/mirror/fetch_back.hpp"
#include "qor/testkit/files.hpp"
#include "two_engines.hpp"

namespace qor_state::testing {
namespace {

class FetchBackOnline : public HomeAndMirror {
 protected:
  // The data of the next "missing.changed" on `rx`, waited for in real time
  // (bounded, as the pull crosses real sockets); none when none came.
  std::optional<nlohmann::json> next_missing_changed(qor_api::events::Receiver& rx) {
    auto wait = [&rx]() -> boost::asio::awaitable<std::optional<nlohmann::json>> {
      for (;;) {
        auto waiting = qor_async::timeout(qor_clock::SystemClock::shared(),
                                          std::chrono::seconds(90), rx.recv());
        auto got = co_await std::move(waiting);
        if (!got) co_return std::nullopt;
        if (!*got) {
          if (got->error().kind() == qor_async::Error::Kind::lagged) continue;
          co_return std::nullopt;
        }
        if ((**got)->type == "missing.changed") co_return (**got)->data;
      }
    };
    return run(wait());
  }
};

TEST_F(FetchBackOnline, a_deleted_photo_comes_back_from_the_mirror_byte_for_byte) {
  start_home();
  start_mirror();
  ASSERT_TRUE(first_round_ends()) << "states told: " << ::testing::PrintToString(states);
  ASSERT_EQ(states.back(), "up_to_date");

  // The file goes: gone at one scan, missing at a scan a day later. Only
  // the wall time moves, so the home's fetch-back task still waits.
  const std::string rel = photo_rel(1);
  const auto want = qor_testkit::read_file(photos / rel);
  fs::remove(photos / rel);
  ASSERT_TRUE(home_library->scan(qor_library::scan::Scope::all()));
  clock->set_wall_ms(clock->wall_ms() + 24 * 3'600'000ULL);
  mirror_clock->set_wall_ms(clock->wall_ms());
  ASSERT_TRUE(home_library->scan(qor_library::scan::Scope::all()));
  auto missing = home_library->missing();
  ASSERT_TRUE(missing.has_value());
  ASSERT_EQ(missing->size(), 1U);
  ASSERT_FALSE(home_library->mass_change_paused());

  learn_addresses(*node(), mirror->installed_node()->node, TestFamily::id(f.mirror));
  auto rx = bus->subscribe();
  // The task's first round, 3 s after the home's node started.
  clock->advance(qor_roles::mirror::kFetchFirstWait);
  const auto told = next_missing_changed(rx);
  ASSERT_TRUE(told.has_value()) << "nothing came back";
  EXPECT_EQ(*told, (nlohmann::json{{"fetched_back", 1}}));

  EXPECT_EQ(qor_testkit::read_file(photos / rel), want);
  missing = home_library->missing();
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  // Nothing went wrong, so nothing was logged about it.
  EXPECT_TRUE(qor_testkit::LogCapture::get().with_message(qor_roles::mirror::kFetchNotRun).empty());
}

}  // namespace
}  // namespace qor_state::testing
