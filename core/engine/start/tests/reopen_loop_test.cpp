// A family's photo folder that is away when the engine starts (its drive
// pulled out, or the folder moved) is opened by the run loop's next look
// once it is back: the real engine state under the real run loop, on the
// test's clock.
#include <gtest/gtest.h>

#include "loop_fixture.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "qor/async/oneshot.hpp"
#include "qor/async/runtime.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/engine/start/engine.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/family_setup.hpp"
#include "qor/state/engine/key_store.hpp"
#include "qor/testkit/drive.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/testkit/threads.hpp"

namespace qor_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Away { drive_pulled_out, folder_moved };

class FolderBackTest : public ::testing::TestWithParam<Away> {
 protected:
  qor_testkit::TempDir dir;
  fs::path app_data = dir.path() / "app";
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  qor_async::Runtime runtime{{.workers = 2, .blocking_threads = 2}};

  StartOptions options() const {
    StartOptions o;
    o.computer_name = "Kitchen";
    o.app_data = app_data;
    o.keys_folder = app_data / "keys";
    o.use_system_key_store = false;
    o.headless = true;
    o.camera_watch = false;
    o.reopen_in_loop = true;
    o.node.bind_ipv4 = 0x7f000001;
    o.node.port = 0;
    o.node.further_ports = 0;
    o.node.node_switch = false;
    return o;
  }

  StartParts parts() const {
    StartParts p;
    p.names.host_name = [] { return std::optional<std::string>("build-box"); };
    p.names.machine_info = "/nonexistent/machine-info";
    return p;
  }

  template <class T>
  T wait(qor_async::asio::awaitable<T> body) {
    auto r = runtime.block_on(std::move(body));
    if (!r) throw std::runtime_error("the task failed");
    return std::move(*r);
  }

  // A family made in `photos` as the create request makes it, then the
  // engine ended with every handle of its library gone.
  void make_family(const fs::path& photos) {
    std::optional<qor_library::core::WeakLibrary> weak;
    {
      auto started = Engine::start(clock, options(), runtime.executor(), parts());
      ASSERT_TRUE(started.has_value());
      auto state = started->state()->api_state();
      ASSERT_TRUE(state);
      auto loaded = wait(qor_state::online::load_device(state));
      ASSERT_TRUE(loaded.has_value());
      auto secret = qor_state::online::new_recovery_secret(*state);
      ASSERT_TRUE(secret.has_value());
      auto store = state->choose_key_store().store;
      auto kept = wait(qor_state::online::keep_recovery_pending_reporting(state, store, *secret));
      ASSERT_TRUE(kept.has_value()) << kept.error().message();
      auto made =
          wait(qor_state::online::make_family(state, loaded->device.keys, secret->family_root_key(),
                                              "The Smiths", "Anna", photos.string()));
      ASSERT_TRUE(made.has_value()) << made.error().message();
      auto library = state->library();
      ASSERT_TRUE(library.has_value());
      weak = library->downgrade();
      EXPECT_TRUE(wait(state->stop_for_quit(10s)));
    }
    ASSERT_TRUE(qor_testkit::eventually([&] { return weak->is_closed(); }));
  }
};

TEST_P(FolderBackTest, TheLoopsLookOpensTheFamilyOnceItsFolderIsBack) {
  std::optional<qor_testkit::TestDrive> drive;
  fs::path photos = dir.path() / "Photos";
  if (GetParam() == Away::drive_pulled_out) {
    drive.emplace(dir.path());
    if (!drive->mounted()) GTEST_SKIP() << drive->why_not();
    photos = drive->point() / "Photos";
  }
  fs::create_directories(photos);
  make_family(photos);
  if (HasFatalFailure()) return;

  const fs::path moved = dir.path() / "Photos elsewhere";
  if (drive) {
    ASSERT_TRUE(drive->pull_out());
  } else {
    fs::rename(photos, moved);
  }

  auto started = Engine::start(clock, options(), runtime.executor(), parts());
  ASSERT_TRUE(started.has_value());
  auto state = started->state()->api_state();
  ASSERT_TRUE(state);
  const auto port = started->interface().port();
  auto [tx, rx] = qor_async::oneshot::channel<std::monostate>();
  auto loop = runtime.spawn(std::move(*started).run_until(std::move(rx)));

  // The loop serves once its reopen has ended and its looks are set out.
  const std::string ask = "GET /api/v1/engine HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(qor_testkit::eventually(
      [&] {
        qor_engine::testing::RawClient client(port);
        return client.connected() && client.send(ask) && client.status() != 0;
      },
      60s));

  // Nothing is opened while the folder is away, however often it is looked
  // for; the engine information names it.
  ASSERT_EQ(state->missing_main_folder(), std::optional<fs::path>(photos));
  EXPECT_EQ(state->engine_info().at("folder_conflict").at("reason"), "folder_missing");
  for (int s = 0; s < 16; ++s) {
    clock->advance(1s);
    ASSERT_FALSE(qor_testkit::eventually([&] { return state->library().has_value(); }, 50ms));
  }

  if (drive) {
    ASSERT_TRUE(drive->plug_in());
  } else {
    fs::rename(moved, photos);
  }
  ASSERT_TRUE(fs::is_directory(photos));

  // The next look, at most 15 s on, opens it.
  bool opened = false;
  for (int s = 0; s < 120 && !opened; ++s) {
    clock->advance(1s);
    opened = qor_testkit::eventually([&] { return state->library().has_value(); }, 100ms);
  }
  if (!opened) {
    opened = qor_testkit::eventually([&] { return state->library().has_value(); }, 60s);
  }
  ASSERT_TRUE(opened);
  EXPECT_FALSE(state->missing_main_folder().has_value());
  EXPECT_EQ(state->step(), qor_state::Step::done);
  // The reopen goes on to start the node once the library is open.
  ASSERT_TRUE(qor_testkit::eventually([&] { return state->running_node().has_value(); }, 60s));

  // The quit closes what the look opened.
  (void)tx.send(std::monostate{});
  bool ended = qor_testkit::eventually([&] {
    clock->advance(100ms);
    return loop.is_finished();
  });
  ASSERT_TRUE(ended);
  auto result = loop.wait_blocking();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_FALSE(state->running_node());
}

INSTANTIATE_TEST_SUITE_P(Away, FolderBackTest,
                         ::testing::Values(Away::drive_pulled_out, Away::folder_moved),
                         [](const auto& info) {
                           return std::string(info.param == Away::drive_pulled_out
                                                  ? "DrivePulledOut"
                                                  : "FolderMoved");
                         });

}  // namespace
}  // namespace qor_engine
