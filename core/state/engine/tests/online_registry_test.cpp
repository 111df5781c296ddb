// The Photo home's registry of the computers that pull from it, fed by its
// own replica sessions between engines on 127.0.0.1: the home tells the
// page of a Mirror in contact, keeps its last contact in mirrors-seen.cbor,
// and reads the file back when its node starts again; a removed Mirror
// and a start over leave it.
#include <algorithm>
#include <chrono>
#include <thread>

#include "qor/files/read_whole.hpp"
#include "qor/roles/mirror/mirrors.hpp"
#include "qor/roles/seen/mirror_seen.hpp"
#include "qor/state/devices/device_edits.hpp"
#include "qor/state/engine/own_mirrors.hpp"
#include "two_engines.hpp"

namespace qor_state::testing {
namespace {

using qor_record::ids::DeviceId;

class RegistryOnline : public HomeAndMirror {
 protected:
  fs::path seen_file() const {
    return home_library->paths().cache / qor_roles::mirror::kSeenFileName;
  }

  // The file's entries once one for `id` is in; saves run on the blocking
  // pool, so this waits in real time, bounded. Empty when none came.
  std::vector<qor_roles::seen::Seen> saved_with(const DeviceId& id) {
    for (int i = 0; i < 3'000; ++i) {
      if (auto bytes = qor_files::read_whole(seen_file())) {
        auto seen = qor_roles::seen::from_cbor(*bytes);
        if (seen && std::ranges::any_of(*seen, [&](const auto& s) { return s.device == id; }))
          return *seen;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  // Whether the file, once written, holds no entry of `id` (waiting in real
  // time, bounded, for a save that drops it).
  bool saved_without(const DeviceId& id) {
    for (int i = 0; i < 3'000; ++i) {
      if (auto bytes = qor_files::read_whole(seen_file())) {
        auto seen = qor_roles::seen::from_cbor(*bytes);
        if (seen && std::ranges::none_of(*seen, [&](const auto& s) { return s.device == id; }))
          return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The home starts over, its hand-set clock moving on while it waits.
  std::expected<nlohmann::json, ApiError> start_over() {
    auto run = rt.spawn(state->setup_start_over({{"confirm_family_name", "Family"}}));
    while (!run.is_finished()) {
      clock->advance(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto r = run.wait_blocking();
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*r);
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
  EXPECT_EQ(qor_state::online::own_mirrors(*state).last_seen(id), at);
  EXPECT_EQ(qor_state::online::own_mirrors(*state).live_view(id, at).online, true);
  const auto saved = saved_with(id);
  ASSERT_EQ(saved.size(), 1U) << "mirrors-seen.cbor holds no entry of the Mirror";
  EXPECT_EQ(saved.front().last_seen_ms, at);
  EXPECT_FALSE(saved.front().flag);

  // A node started again with a registry of its own (as after a quit) has
  // the Mirror's last contact from the file before any session.
  stop_node();
  state->online().set_parts(parts());
  ASSERT_FALSE(qor_state::online::own_mirrors(*state).last_seen(id).has_value());
  start(qor_state::online::kPhotoHome);
  ASSERT_TRUE(node());
  EXPECT_EQ(qor_state::online::own_mirrors(*state).last_seen(id), at);
}

TEST_F(RegistryOnline, a_removed_mirror_leaves_the_registry_and_its_file) {
  start_home();
  start_mirror();
  ASSERT_TRUE(first_round_ends()) << "states told: " << ::testing::PrintToString(states);
  const auto id = TestFamily::id(f.mirror);
  ASSERT_EQ(saved_with(id).size(), 1U) << "mirrors-seen.cbor holds no entry of the Mirror";

  auto removed = qor_state::devices::remove_device(*state, id.text(), "sold_or_replaced");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, nlohmann::json({{"state", "removed"}}));
  EXPECT_FALSE(qor_state::online::own_mirrors(*state).entry(id).has_value());
  EXPECT_TRUE(saved_without(id)) << "mirrors-seen.cbor still names the removed Mirror";
}

TEST_F(RegistryOnline, a_start_over_leaves_no_computer_join_or_restore_of_the_old_family) {
  start_home();
  start_mirror();
  ASSERT_TRUE(first_round_ends()) << "states told: " << ::testing::PrintToString(states);
  const auto id = TestFamily::id(f.mirror);
  ASSERT_TRUE(qor_state::online::own_mirrors(*state).entry(id).has_value());
  // The family came here by a join, then by a restore, both ended.
  JoinLive joined;
  joined.join_id = "jn_1";
  joined.state = std::string(kJoinDone);
  state->set_join(joined);
  RestoreLive restored;
  restored.restore_id = "rs_1";
  restored.state = std::string(kRestoreDone);
  state->set_restore(restored);
  ASSERT_TRUE(state->setup_join_status());
  ASSERT_TRUE(state->setup_restore_status());
  // Held here, the library would keep the start over waiting for it.
  home_library.reset();

  auto r = start_over();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["state"], "first_run");
  EXPECT_FALSE(qor_state::online::own_mirrors(*state).entry(id).has_value());
  EXPECT_FALSE(qor_state::online::own_mirrors(*state).last_seen(id).has_value());
  const auto join = state->setup_join_status();
  EXPECT_FALSE(join) << "the old join is still shown: " << join->dump();
  if (!join) {
    EXPECT_EQ(join.error().status(), 404);
  }
  const auto restore = state->setup_restore_status();
  EXPECT_FALSE(restore) << "the old restore is still shown: " << restore->dump();
  if (!restore) {
    EXPECT_EQ(restore.error().status(), 404);
  }
}

}  // namespace
}  // namespace qor_state::testing
