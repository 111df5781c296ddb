/*
 * Drives a whole RunningEngine from start to quit on real worker threads and loopback connections,
 * then checks what the scripted state noted and what was logged. A test scripts the state, calls
 * start(), sends the stop or drops its sender, and waits for the task. Two kinds of time are in
 * play: the engine's timers follow the manual clock, which stands still until a test moves it,
 * while sleep_for and eventually use real time to let the workers catch up.
 */
#include <fstream>

#include <nlohmann/json.hpp>

#include "loop_fixture.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_engine::testing {
namespace {

using namespace std::chrono_literals;
using qor_api::errors::ApiError;

TEST_F(LoopFixture, ServesWhileTheReopenRunsAndAStopThenQuitsInOrder) {
  qor_testkit::TempDir app("qor-engine");
  std::filesystem::create_directories(app.path() / "logs");
  // The marker is put in place by hand, so its absence at the end shows that the loop removed it.
  std::ofstream(app.path() / "logs" / "running.marker").put('\n');
  state->hold_reopen(/*open_first=*/true);
  StartOptions options;
  options.app_data = app.path();
  start(options);

  // The library is open, the network still starts: the API answers.
  RawClient client(port);
  ASSERT_TRUE(client.send(ticket_request(port, token)));
  EXPECT_EQ(client.status(), 200);
  ASSERT_TRUE(client.send(ticket_request(port, "")));
  EXPECT_EQ(client.status(), 401);
  EXPECT_EQ(state->count("reopen ended"), 0u);

  // The stop takes effect at once: nothing waits on the clock, the idle
  // keep-alive connection is simply closed.
  send_stop();
  // ended() does not move the clock, so a quit that had to wait out a timer would fail here.
  ASSERT_TRUE(ended());
  EXPECT_TRUE(task.wait_blocking().has_value());
  EXPECT_TRUE(client.closed());

  const std::vector<std::string> in_order = {
      "start_camera_watch",   "watch_albums 15000 45000", "watch_globe 2000",
      "watch_network_warmup", "watch_status 500 10000",   "watch_usb_mirrors",
      "watch_busy",           "write_busy_idle",          "stop_for_quit 3000"};
  // at() gives -1 for a call that was not made, which would pass as earlier than the next one, so
  // each call is first checked to exist. The last needs no such check: its place must be above
  // that of a call already found.
  for (std::size_t i = 0; i + 1 < in_order.size(); ++i) {
    EXPECT_GE(at(in_order[i]), 0) << in_order[i];
    EXPECT_LT(at(in_order[i]), at(in_order[i + 1])) << in_order[i] << " before " << in_order[i + 1];
  }
  // The watchers are cancelled on worker threads, so their count may reach zero a moment after the
  // loop has ended.
  EXPECT_TRUE(qor_testkit::eventually([&] { return state->watchers_running() == 0; }));
  EXPECT_FALSE(std::filesystem::exists(app.path() / "logs" / "running.marker"));

  std::vector<std::string> quit_lines;
  for (const auto& e : logs.all()) {
    if (e.target == "qor_engine") quit_lines.push_back(e.message);
  }
  EXPECT_EQ(quit_lines, (std::vector<std::string>{"quit: the local interface is closed",
                                                  "quit: the network node is closed"}));

  // The reopen was raced, never cancelled: it ends when it is done.
  state->release_reopen();
  EXPECT_TRUE(qor_testkit::eventually([&] { return state->count("reopen ended") == 1; }));
}

TEST_F(LoopFixture, AStopBeforeServingTakesEffectOnceServingBegins) {
  // The reopen holds the loop before it serves (the library never says it
  // opened); the stop waits for it and then ends the loop at once.
  state->hold_reopen(/*open_first=*/false);
  start();
  send_stop();
  // Real time in which a loop that ignored the held reopen would start serving or quit.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(task.is_finished());
  EXPECT_EQ(at("start_camera_watch"), -1);
  state->release_reopen();
  ASSERT_TRUE(ended());
  EXPECT_GE(at("start_camera_watch"), 0);
  EXPECT_TRUE(logged("quit: the local interface is closed"));
  EXPECT_FALSE(
      logged("quit: the local interface still had open connections after the wait; they are cut"));
}

TEST_F(LoopFixture, AnEventSocketHeldAtQuitIsCutAfterOneSecond) {
  start();
  RawClient api(port);
  ASSERT_TRUE(api.send(ticket_request(port, token)));
  auto [status, body] = api.answer();
  ASSERT_EQ(status, 200);
  // The ticket goes into the address of the socket request, which carries no Authorization header.
  const auto ticket = nlohmann::json::parse(body).at("ticket").get<std::string>();

  // The page's event socket, whose client then goes silent: it never
  // answers the server's closing handshake.
  RawClient socket(port);
  ASSERT_TRUE(socket.send(
      "GET /api/v1/events?ticket=" + ticket +
      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  ASSERT_EQ(socket.status(), 101);

  send_stop();
  // The closing wait runs on the manual clock, which is not moved here, so the quit stays in it
  // however long this sleeps.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(task.is_finished()) << "the quit must wait for the busy connection";
  EXPECT_FALSE(logged("quit: the local interface is closed"));

  // The timer was set while the clock stood still, so it is due 1 s from here, after 20 steps of
  // 50 ms. The upper bound leaves about 20 more steps for the end to be seen.
  const auto before = clock->monotonic();
  ASSERT_TRUE(advance_until([&] { return task.is_finished(); }));
  EXPECT_GE(clock->monotonic().saturating_since(before), 1s);
  EXPECT_LT(clock->monotonic().saturating_since(before), 2s);

  const auto cut = logs.with_message(
      "quit: the local interface still had open connections after the wait; they are cut");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].level, qor_applog::Level::Warn);
  EXPECT_EQ(cut[0].fields.at("limit_ms"), "1000");
  std::vector<std::string> order;
  for (const auto& e : logs.all()) {
    if (e.target == "qor_engine") order.push_back(e.message);
  }
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], cut[0].message);
  EXPECT_EQ(order[1], "quit: the local interface is closed");
  EXPECT_TRUE(socket.closed());
}

TEST_F(LoopFixture, ANodeThatNeverClosesIsLeftAfterThreeSeconds) {
  // stop_for_quit then never returns, so only the loop's own limit can end the quit.
  state->set_quit_stop(StandInState::QuitStop::hang);
  start();
  send_stop();
  ASSERT_TRUE(qor_testkit::eventually([&] { return at("stop_for_quit 3000") >= 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(task.is_finished());
  // Three seconds take 60 steps of 50 ms. The clock may run a little further before the end is
  // seen, so took_ms is checked only from below.
  ASSERT_TRUE(advance_until([&] { return task.is_finished(); }));
  EXPECT_TRUE(logged("quit: a connection was still busy after the wait; it is left"));
  const auto closed = logs.with_message("quit: the network node is closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_GE(std::stoull(closed[0].fields.at("took_ms")), 3000u);
}

TEST_F(LoopFixture, ANodeThatReportsABusyConnectionGivesTheWarning) {
  // The stop returns false without waiting, so no clock move is needed: the warning comes from the
  // result alone.
  state->set_quit_stop(StandInState::QuitStop::late);
  start();
  send_stop();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(logged("quit: a connection was still busy after the wait; it is left"));
  EXPECT_TRUE(logged("quit: the network node is closed"));
}

TEST_F(LoopFixture, ReopenFailuresGoToStandardError) {
  // Reopened in the loop itself: the loop waits for all of it.
  state->script_reopens({std::unexpected(ApiError::internal("the disk went away"))});
  StartOptions options;
  options.reopen_in_loop = true;
  ::testing::internal::CaptureStderr();
  // Started after the capture, because the failure is written while the loop starts.
  start(options);
  send_stop();
  ASSERT_TRUE(ended());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      err.find("qor-engine: could not reopen the existing family: ApiError { status: 500, code: "
               "\"internal\", message: \"the disk went away\" }\n"),
      std::string::npos)
      << err;
}

TEST_F(LoopFixture, AReopenThatFailsAfterTheLibraryOpenedIsReportedApart) {
  state->hold_reopen(/*open_first=*/true);
  // The held reopen takes this outcome when it begins but returns it only after the release, when
  // the API already answers.
  state->script_reopens({std::unexpected(ApiError::internal("the node did not bind"))});
  ::testing::internal::CaptureStderr();
  start();
  RawClient client(port);
  ASSERT_TRUE(client.send(ticket_request(port, token)));
  ASSERT_EQ(client.status(), 200);
  state->release_reopen();
  ASSERT_TRUE(qor_testkit::eventually([&] { return state->count("reopen ended") == 1; }));
  // "reopen ended" is noted just before the outcome is returned, so the loop gets some real time
  // to receive and report it before the stop.
  std::this_thread::sleep_for(200ms);
  send_stop();
  ASSERT_TRUE(ended());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("qor-engine: could not finish starting the network after the family was "
                     "reopened: ApiError "
                     "{ status: 500, code: \"internal\", message: \"the node did not bind\" }\n"),
            std::string::npos)
      << err;
  // One failure must not give both messages.
  EXPECT_EQ(err.find("could not reopen the existing family"), std::string::npos) << err;
}

TEST_F(LoopFixture, TheKeyStoreRetryReopensEveryTenSecondsWhileItWaits) {
  // The retry reopens first and looks afterwards: reopen 1 and look 1 at the start, reopen 2 and
  // look 2 after 10 s, reopen 3 and look 3 after 20 s. The reason is cleared after look 2, so look
  // 3 finds nothing waiting and the retry ends.
  state->set_key_store_waiting("the key store is locked");
  start();
  ASSERT_TRUE(qor_testkit::eventually([&] { return state->count("key_store_waiting") == 1; }));
  // The clock has not moved since the first look, so the retry's timer
  // counts from here however late it is set; the clock is moved in small
  // steps until the next look.
  auto before = clock->monotonic();
  ASSERT_TRUE(advance_until([&] { return state->count("key_store_waiting") == 2; }));
  EXPECT_GE(clock->monotonic().saturating_since(before), 10s);
  EXPECT_EQ(state->count("reopen"), 2u);

  state->set_key_store_waiting(std::nullopt);
  before = clock->monotonic();
  ASSERT_TRUE(advance_until([&] { return state->count("key_store_waiting") == 3; }));
  // The look may have come one step before the test saw it.
  EXPECT_GE(clock->monotonic().saturating_since(before), 10s - kStep);
  EXPECT_EQ(state->count("reopen"), 3u);
  // Six more periods pass at once; a retry still alive would look or reopen again.
  clock->advance(60s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(state->count("reopen"), 3u);
  EXPECT_EQ(state->count("key_store_waiting"), 3u);
}

TEST_F(LoopFixture, AMissingFolderIsLookedForEveryFifteenSecondsAndReopenedOnceBack) {
  state->set_missing_folder("/media/photos-drive/Photos");
  start();
  ASSERT_TRUE(qor_testkit::eventually([&] { return state->count("missing_main_folder") == 1; }));
  auto before = clock->monotonic();
  ASSERT_TRUE(advance_until([&] { return state->count("missing_main_folder") == 2; }));
  EXPECT_GE(clock->monotonic().saturating_since(before), 15s);
  // Unlike the key store retry, this one looks before it reopens, so a folder that is still
  // missing costs no reopen.
  EXPECT_EQ(state->count("reopen"), 1u);

  state->set_missing_folder(std::nullopt);  // the drive is back
  before = clock->monotonic();
  ASSERT_TRUE(advance_until([&] { return state->count("reopen") == 2; }));
  EXPECT_GE(clock->monotonic().saturating_since(before), 15s - kStep);
  clock->advance(60s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(state->count("reopen"), 2u);
  // The looks come at the start, after 15 s and after 30 s; the third finds the folder back and
  // leads to the one extra reopen.
  EXPECT_EQ(state->count("missing_main_folder"), 3u);
}

TEST_F(LoopFixture, WithoutAnAppDataFolderTheQuitGoesOn) {
  start();
  send_stop();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(task.wait_blocking().has_value());
  EXPECT_TRUE(logged("quit: the network node is closed"));
}

TEST_F(LoopFixture, ADroppedStopSenderStopsTheLoopToo) {
  start();
  // Destroying the sender closes the channel without a value, and the loop takes that as a stop.
  // TearDown relies on this for loops that a test leaves running.
  stop.reset();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(logged("quit: the network node is closed"));
}

}  // namespace
}  // namespace qor_engine::testing
