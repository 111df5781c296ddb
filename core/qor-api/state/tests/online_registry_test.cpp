// The Photo home's registry of the computers that pull from it, fed by its
// own replica sessions between engines on 127.0.0.1: the home tells the
// page of a Mirror in contact, keeps its last contact in mirrors-seen.cbor,
// and reads the file back when its node starts again.
#include <algorithm>
#include <chrono>
#include <thread>

#include "qor/api/computer_mirror/mirrors.hpp"
#include "qor/api/mirror_seen/mirror_seen.hpp"
#include "qor/api/state/own_mirrors.hpp"
#include "qor/index/fsx/read_whole.hpp"
#include "two_engines.hpp"

namespace qor_api::state::testing {
namespace {

using qor_log::ids::DeviceId;

class RegistryOnline : public HomeAndMirror {
 protected:
  fs::path seen_file() const {
    return home_library->paths().cache / computer_mirror::kSeenFileName;
  }

  // The file's entries once one for `id` is in; saves run on the blocking
  // pool, so this waits in real time, bounded. Empty when none came.
  std::vector<mirror_seen::Seen> saved_with(const DeviceId& id) {
    for (int i = 0; i < 3'000; ++i) {
      if (auto bytes = qor_index::fsx::read_whole(seen_file())) {
        auto seen = mirror_seen::from_cbor(*bytes);
        if (seen && std::ranges::any_of(*seen, [&](const auto& s) { return s.device == id; }))
          return *seen;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
};

TEST_F(RegistryOnline, the_home_keeps_the_mirror_that_pulled_and_reads_it_back_at_its_next_start) {
  start_home();
  start_mirror();
  ASSERT_TRUE(first_round_ends()) << "states told: " << ::testing::PrintToString(states);
  const auto id = TestFamily::id(f.mirror);
  // The home's clock stands still, so every contact reads its one time.
  const std::uint64_t at = clock->wall_ms();

  EXPECT_TRUE(heard_of("mirror.changed", "mirror_id", id));
  EXPECT_EQ(real::own_mirrors(*state).last_seen(id), at);
  EXPECT_EQ(real::own_mirrors(*state).live_view(id, at).online, true);
  const auto saved = saved_with(id);
  ASSERT_EQ(saved.size(), 1U) << "mirrors-seen.cbor holds no entry of the Mirror";
  EXPECT_EQ(saved.front().last_seen_ms, at);
  EXPECT_FALSE(saved.front().flag);

  // A node started again with a registry of its own (as after a quit) has
  // the Mirror's last contact from the file before any session.
  stop_node();
  state->online().set_parts(parts());
  ASSERT_FALSE(real::own_mirrors(*state).last_seen(id).has_value());
  start(real::kPhotoHome);
  ASSERT_TRUE(node());
  EXPECT_EQ(real::own_mirrors(*state).last_seen(id), at);
}

}  // namespace
}  // namespace qor_api::state::testing
