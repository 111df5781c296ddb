// Start over without a live family and its pieces: the mark, the removal
// of the own state and its order, settling an unfinished start over, the
// name comparison and the wait for the first Photo home to answer, on a
// hand-set clock with the in-memory system store.
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "key_fixture.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/time.hpp"
#include "qor/library/qordir/app_config.hpp"
#include "qor/net/codes/error_code.hpp"
#include "qor/net/msg/common.hpp"
#include "qor/state/engine/start_over.hpp"

namespace qor_state::testing {
namespace {

namespace so = start_over;
using ks::KeyItem;
using qor_net::error::NetError;
using qor_record::ids::DeviceId;

// Works on one folder for the own state, with a pointer file and a mark that the tests write or
// leave out. The key store is the fake one from the base class, whose failures are set by hand.
class StartOverTest : public KeyStateTest {
 protected:
  fs::path config_json() const { return app_data / "config.json"; }
  fs::path mark() const { return app_data / "start-over.json"; }
  qor_files::SafeFs files() const { return qor_files::SafeFs::make(clock); }

  // A pointer file for the removal to find. Its folder does not exist, which shows that the
  // removal needs nothing from it.
  void write_config() {
    fs::create_directories(app_data);
    qor_testkit::write_file(config_json(), R"({"main_folder":"/nowhere","v":1})");
  }

  // Only waits and does not move the clock, so it suits requests that end without any wait on the
  // hand-set clock.
  std::expected<nlohmann::json, ApiError> start_over(const std::shared_ptr<EngineState>& s,
                                                     nlohmann::json body) {
    return await(s->setup_start_over(std::move(body)));
  }
};

// Runs `cmd` and gives what it printed; none when it could not run.
std::optional<std::string> output_of(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // A command that ends with an error also gives none. A missing program is such a case, since the
  // shell then reports failure, and the caller skips its comparison.
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

TEST_F(StartOverTest, TheMarkIsCompactWithItsKeysInOrderAndAFailedWriteSaysWhy) {
  // The folder does not exist yet; writing the mark makes it.
  ASSERT_TRUE(so::write_mark(files(), app_data / "new", 1'790'000'000'123));
  const auto text = qor_testkit::read_file(app_data / "new" / "start-over.json");
  // Compared byte for byte: no spaces, no line end, started_ms before v.
  EXPECT_EQ(text, R"({"started_ms":1790000000123,"v":1})");
  // jq reads the same two keys back in the same order.
  if (auto jq = output_of("jq -c . '" + (app_data / "new" / "start-over.json").string() + "'")) {
    // jq ends its output with a line break that the file does not have.
    EXPECT_EQ(*jq, text + "\n");
  }

  // Fails at the step that would give the finished file its name. A mark must be there whole or
  // not at all, so nothing may stand under the final name afterwards.
  auto broken = files().with_step_hook([](std::string_view step, const fs::path&) {
    return step == "rename" ? std::make_error_code(std::errc::io_error) : std::error_code{};
  });
  auto failed = so::write_mark(broken, app_data / "other", 5);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status(), 500);
  EXPECT_TRUE(failed.error().message().starts_with("start over: the mark could not be written: "))
      << failed.error().message();
  EXPECT_FALSE(so::mark_exists(app_data / "other"));
}

TEST_F(StartOverTest, TheMarkAndTheFolderItMakesAreThisUsersAloneWhateverTheUmask) {
  // lstat looks at the path itself and does not follow a link. A path that cannot be read gives
  // 01000, a value that neither expectation below can meet.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000;
  };
  const fs::path fresh = app_data / "fresh";
  // A umask of 0 takes no rights away, so the modes seen are the ones the code asked for. It holds
  // for the whole process and is put back before the first assertion, which could leave the test
  // early.
  const mode_t old = ::umask(0);
  const auto written = so::write_mark(files(), fresh, 1);
  ::umask(old);
  ASSERT_TRUE(written);
  EXPECT_EQ(mode(fresh), 0700u);
  EXPECT_EQ(mode(fresh / "start-over.json"), 0600u);
}

TEST_F(StartOverTest, TheRemovalGoesPointerFileKeysMarkAndCountsWhatExisted) {
  struct Case {
    bool config;
    bool mark;
    // Pointer files, key items and marks, in this order.
    so::Removed removed;
  };
  // The first and last numbers follow what was there, 1 or 0. The middle one is 2 each time
  // although the step given here removes nothing, so it does not depend on that step's result.
  for (const Case& c :
       {Case{true, true, {1, 2, 1}}, Case{false, true, {0, 2, 1}}, Case{false, false, {0, 2, 0}}}) {
    // Starts each case from an empty folder, or files of the case before would be counted.
    fs::remove_all(app_data);
    fs::create_directories(app_data);
    if (c.config) write_config();
    if (c.mark) {
      ASSERT_TRUE(so::write_mark(files(), app_data, 1));
    }
    int ran = 0;
    auto removed = so::remove_own_state_with(app_data, files(), [&]() -> ks::KeyStoreResult<void> {
      ++ran;
      // The pointer file is gone before the keys, the mark only after.
      EXPECT_FALSE(fs::exists(config_json()));
      // The mark has to outlast the keys: if the program stops in between, the mark is what tells
      // the next start that work is left.
      EXPECT_EQ(fs::exists(mark()), c.mark);
      return {};
    });
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(*removed, c.removed) << c.config << c.mark;
    // The keys are removed even when there was no pointer file and no mark.
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(fs::exists(config_json()));
    EXPECT_FALSE(fs::exists(mark()));
  }
}

TEST_F(StartOverTest, AFailedStepLeavesTheMarkAndNamesTheStep) {
  // Keys that cannot be removed: the pointer file is gone, the mark stays.
  write_config();
  ASSERT_TRUE(so::write_mark(files(), app_data, 1));
  log().clear();
  // This stands in for a key store that refuses. The steps before it are not undone, and the ones
  // after it do not run.
  auto keys = so::remove_own_state_with(app_data, files(), []() -> ks::KeyStoreResult<void> {
    return std::unexpected(ks::KeyStoreError::unavailable("the keyring crashed"));
  });
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().status(), 500);
  EXPECT_EQ(keys.error().message(), "start over could not finish: the keys");
  EXPECT_EQ(keys.error().details(), nlohmann::json({{"reason", "start_over_unfinished"}}));
  EXPECT_FALSE(fs::exists(config_json()));
  // The mark stays, so the rest can be done by a later settling.
  EXPECT_TRUE(fs::exists(mark()));
  auto warned = log().with_message("start over: could not finish, it goes on at the next start");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, qor_applog::Level::Warn);
  EXPECT_EQ(warned[0].fields.at("step"), "the keys");

  // A config.json that is a folder: the keys are not even tried.
  fs::create_directories(config_json() / "inside");
  // The folder has something inside, so it cannot be removed like a file. The mark is still the
  // one from the first half of the test.
  bool ran = false;
  auto pointer = so::remove_own_state_with(app_data, files(), [&]() -> ks::KeyStoreResult<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(pointer);
  EXPECT_EQ(pointer.error().message(), "start over could not finish: the pointer file");
  // A failed step ends the removal, so the keys never go while the pointer file is still there.
  EXPECT_FALSE(ran);
  EXPECT_TRUE(fs::exists(mark()));
}

TEST_F(StartOverTest, NamesMatchTrimmedAndLowerCasedByteForByte) {
  struct Case {
    std::string_view typed;
    std::string_view name;
    bool same;
  };
  // Blanks count only at the ends, and lower case also covers letters such as É. One missing
  // letter is a mismatch. Blanks alone equal an empty name, since both are empty after trimming,
  // but an empty text does not match a real name.
  for (const Case& c : {
           Case{"  my FAMILY ", "My Family", true},
           Case{"My Famil", "My Family", false},
           Case{"START OVER ", "start over", true},
           Case{"\tÉCOLE\n", "école", true},
           Case{"STRASSE", "strasse", true},
           // A decomposed accent is other bytes than the composed one.
           Case{"Cafe\xCC\x81", "Café", false},
           Case{"", "My Family", false},
           Case{"   ", "", true},
       }) {
    EXPECT_EQ(so::same_name(c.typed, c.name), c.same) << c.typed << " / " << c.name;
  }
}

// What a sync gives back when the other side refuses with this code.
std::expected<void, NetError> refused_with(qor_net::codes::ErrorCode code) {
  return std::unexpected(NetError::refused(qor_net::msg::ErrorMsg(code, true)));
}

TEST_F(StartOverTest, AnAnswerIsASuccessOrTheDeviceRemovedCodeRefusedOrClosedWith) {
  using qor_net::codes::ErrorCode;
  EXPECT_TRUE(so::answered({}));
  // A home that says this device is removed has the removal already, so the family knows and this
  // counts as told, whether the code came as a refusal or with the closing of the connection.
  EXPECT_TRUE(so::answered(refused_with(ErrorCode::device_removed)));
  EXPECT_TRUE(so::answered(std::unexpected(NetError::peer_closed(ErrorCode::device_removed))));
  // Another code from the home tells nothing about the removal, even though the home did react.
  EXPECT_FALSE(so::answered(refused_with(ErrorCode::from_code(10))));
  EXPECT_FALSE(so::answered(std::unexpected(NetError::peer_closed(ErrorCode::from_code(10)))));
  EXPECT_FALSE(so::answered(std::unexpected(NetError::no_answer("hello"))));
  EXPECT_FALSE(so::answered(std::unexpected(NetError::no_address())));
}

DeviceId device(std::uint8_t b) {
  DeviceId d;
  d.bytes.fill(b);
  return d;
}

TEST_F(StartOverTest, TheFirstHomeToAnswerWinsAndSilenceEndsAfterTheWait) {
  const auto a = device(1);
  const auto b = device(2);
  const auto c = device(3);
  auto shared_clock = qor_clock::SharedClock(clock);
  // a refuses with device_removed, b stays silent, c fails otherwise.
  auto sync =
      [a, c, shared_clock](DeviceId peer) -> boost::asio::awaitable<std::expected<void, NetError>> {
    // Chooses the outcome by peer: a answers at once, c fails at once, and any other device
    // sleeps.
    if (peer == a) co_return refused_with(qor_net::codes::ErrorCode::device_removed);
    if (peer == c) co_return std::unexpected(NetError::no_address());
    // An hour of the hand-set clock, far more than the 20 seconds of the wait, so in this test a
    // silent home never gets as far as its success.
    co_await qor_async::sleep(shared_clock, std::chrono::hours(1));
    co_return std::expected<void, NetError>{};
  };
  const auto wait = std::chrono::milliseconds(20'000);
  // The winner stands last in the list, behind a failing and a silent home. Neither the failure
  // nor the silence may hold it up, and the clock is not moved at all, so the answer cannot have
  // come from the wait running out.
  auto first = rt.block_on(so::first_home_to_answer(sync, {c, b, a}, shared_clock, wait));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::optional<DeviceId>(a));

  // Without any home there is nothing to wait for, and the result is none and not an error.
  auto none = rt.block_on(so::first_home_to_answer(sync, {}, shared_clock, wait));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  // Only failures: none, without waiting.
  auto failed = rt.block_on(so::first_home_to_answer(sync, {c}, shared_clock, wait));
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, std::nullopt);

  // Two silent homes: nothing before 20,000 ms, none at 20,000 ms.
  const auto listeners = clock->listener_count();
  auto silent = rt.spawn(so::first_home_to_answer(sync, {b, device(4)}, shared_clock, wait));
  while (clock->listener_count() < listeners + 3) std::this_thread::yield();
  // Moving the clock is right only after the loop above has seen three new listeners: the two
  // sleeping homes and the wait itself. A wait that began after the move would count from the
  // later time and still be open at 20,000 ms.
  clock->advance(std::chrono::milliseconds(19'999));
  EXPECT_FALSE(silent.is_finished());
  // 19,999 + 1 reaches the limit exactly, so the end belongs to the wait.
  clock->advance(std::chrono::milliseconds(1));
  auto ended = silent.wait_blocking();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, std::nullopt);
}

TEST_F(StartOverTest, SettlingWithoutAMarkDoesNothing) {
  auto s = make_keyed(fake);
  write_config();
  auto settled = await(s->settle_start_over());
  // Having nothing to settle is a success, so this can be called whether or not a mark exists.
  ASSERT_TRUE(settled) << settled.error().message();
  // The pointer file alone is a normal computer; only the mark allows its removal.
  EXPECT_TRUE(fs::exists(config_json()));
  EXPECT_EQ(logged("start over: finishing what an earlier run began"), 0u);
  EXPECT_EQ(logged("start over: finished"), 0u);
}

TEST_F(StartOverTest, SettlingFinishesWhatAFailingKeyStoreLeftAndRefusesWhileOneRuns) {
  auto s = make_keyed(fake);
  ASSERT_TRUE(await(qor_state::online::load_device(s)));
  // Loading the device made the key. Without this the check at the end that it is gone would mean
  // nothing.
  ASSERT_TRUE(fake->has(KeyItem::DeviceRoot));
  write_config();
  ASSERT_TRUE(so::write_mark(files(), app_data, 1));

  // A start over of this run holds the flag: refused, nothing removed.
  s->start_over_running()->store(true);
  auto refused = await(s->settle_start_over());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 409);
  EXPECT_EQ(refused.error().message(), "a start over is running");
  EXPECT_EQ(refused.error().details(), nlohmann::json({{"reason", "running"}}));
  EXPECT_TRUE(fs::exists(config_json()));
  // Lowered by hand, since no real request is running that would do it.
  s->start_over_running()->store(false);

  // The keys cannot be removed: the pointer file goes, the mark stays.
  fake->failure = ks::KeyStoreError::unavailable("the keyring crashed");
  // Takes the flag's refusal out of the picture: this time the settling goes to work and fails at
  // the keys.
  auto failed = await(s->settle_start_over());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status(), 500);
  EXPECT_EQ(failed.error().message(), "start over could not finish: the keys");
  EXPECT_EQ(failed.error().details(), nlohmann::json({{"reason", "start_over_unfinished"}}));
  EXPECT_FALSE(fs::exists(config_json()));
  EXPECT_TRUE(fs::exists(mark()));
  // Still pending, because the mark alone decides this.
  EXPECT_TRUE(s->start_over_pending());

  // The next settling removes the keys and the mark.
  fake->failure.reset();
  log().clear();
  // Goes through all the steps again. The pointer file is gone already, which is no failure, and
  // its count below is therefore 0.
  auto settled = await(s->settle_start_over());
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_FALSE(fs::exists(mark()));
  EXPECT_FALSE(fake->has(KeyItem::DeviceRoot));
  EXPECT_FALSE(marker_exists());
  // The engine also lets go of the store it had kept, so it does not go on with keys that were
  // removed.
  EXPECT_EQ(s->kept_key_store(), nullptr);
  EXPECT_EQ(logged("start over: finishing what an earlier run began"), 1u);
  auto done = log().with_message("start over: finished");
  ASSERT_EQ(done.size(), 1u);
  const std::map<std::string, std::string> want{
      {"how", "earlier_run"}, {"family_told", "not_sent"}, {"families", "0"},
      {"network_nodes", "0"}, {"announcements", "0"},      {"file_watchers", "0"},
      {"pointer_files", "0"}, {"key_items", "2"},          {"marks", "1"}};
  // Checks the listed fields only; others in the line would not fail the test.
  for (const auto& [k, v] : want) EXPECT_EQ(done[0].fields.at(k), v) << k;
}

TEST_F(StartOverTest, AnEmptyOrGarbageMarkIsStillAStartOverToSettle) {
  // The presence of the mark counts and not its content. Empty text, bytes that are not JSON and
  // another version all mean that a removal may have begun.
  for (const char* text : {"", "garbage \xff{", R"({"v":2})"}) {
    auto s = make_keyed(fake);
    // Written anew in each round, as the settling of the round before removed it.
    write_config();
    qor_testkit::write_file(mark(), text);
    EXPECT_TRUE(s->start_over_pending()) << text;
    // The remembered folder is ignored meanwhile.
    EXPECT_EQ(s->remembered_folder(), std::nullopt) << text;
    auto settled = await(s->settle_start_over());
    ASSERT_TRUE(settled) << settled.error().message();
    EXPECT_FALSE(fs::exists(mark())) << text;
    EXPECT_FALSE(fs::exists(config_json())) << text;
    EXPECT_FALSE(s->start_over_pending());
  }
}

TEST_F(StartOverTest, SettlingDuringARemovalWaitsAndThenFindsNothing) {
  auto s = make_keyed(fake);
  ASSERT_TRUE(so::write_mark(files(), app_data, 1));
  // A removal of this run holds the lock and finishes meanwhile.
  std::unique_lock held(*s->own_state_lock());
  auto settling = rt.spawn(s->settle_start_over());
  // Gives the settling time to reach the lock. If it is slower than this, the next check still
  // holds, so a busy machine does not make the test fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(settling.is_finished());
  // The mark goes while the lock is held. The settling has to look for the mark once it has the
  // lock; with an earlier look it would remove and log a second time.
  fs::remove(mark());
  log().clear();
  // Must come before the wait below, which would otherwise never end.
  held.unlock();
  auto settled = settling.wait_blocking();
  ASSERT_TRUE(settled);
  // The outer result is the task's, the inner one the settling's.
  ASSERT_TRUE(*settled);
  EXPECT_EQ(logged("start over: finished"), 0u);
  EXPECT_EQ(logged("start over: finishing what an earlier run began"), 0u);
}

TEST_F(StartOverTest, TheRequestRefusesWithoutALocalWindowOrABody) {
  {
    EngineStateConfig c;
    c.clock = clock;
    c.app_data = app_data;
    // Each of the three configurations rules the request out by itself; the first is a headless
    // engine.
    c.headless = true;
    auto r = start_over(EngineState::create(std::move(c)), {{"confirm_family_name", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 501);
  }
  {
    EngineStateConfig c;
    c.clock = clock;
    c.app_data = app_data;
    // Here a library folder is given in the configuration, which is enough for the refusal without
    // headless being set.
    c.library_folder = photos;
    auto r = start_over(EngineState::create(std::move(c)), {{"confirm_family_name", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 501);
  }
  {
    EngineStateConfig c;
    // No app_data folder here, so there is no place for a mark; this gives the same kind of
    // refusal.
    c.clock = clock;
    auto r = start_over(EngineState::create(std::move(c)), {{"confirm_family_name", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "not_available_headless");
  }
  auto s = make_keyed(fake);
  // No body, bodies that are not objects, a missing key and values that are no text all get the
  // same answer, so a page has one case to handle.
  for (const auto& body :
       {nlohmann::json(), nlohmann::json::array({"start over"}), nlohmann::json("start over"),
        nlohmann::json::object(), nlohmann::json({{"confirm_family_name", 7}}),
        nlohmann::json({{"confirm_family_name", nullptr}}),
        nlohmann::json({{"confirm_family_name", {"start over"}}})}) {
    auto r = start_over(s, body);
    ASSERT_FALSE(r) << body.dump();
    EXPECT_EQ(r.error().status(), 422) << body.dump();
    EXPECT_EQ(r.error().message(), "confirm_family_name");
    EXPECT_EQ(r.error().details(),
              ApiError::validation_fields({{"confirm_family_name", "required"}}));
  }
  // Refused requests must not leave the flag up, or every later one would be told that a start
  // over is running.
  EXPECT_FALSE(s->start_over_running()->load());
}

TEST_F(StartOverTest, NoFamilyAndAWorkingStoreIsRefusedAndWritesNothing) {
  auto s = make_keyed(fake);
  // The store works and holds a key, so there is no key trouble that would allow a start over
  // without a family.
  ASSERT_TRUE(await(qor_state::online::load_device(s)));
  write_config();
  // The right words for key trouble do not help here: the refusal is 412, for the state of the
  // computer, and not 422 for the text.
  auto r = start_over(s, {{"confirm_family_name", "start over"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 412);
  EXPECT_EQ(r.error().message(), "this computer has no family to start over from");
  EXPECT_FALSE(fs::exists(mark()));
  EXPECT_TRUE(fs::exists(config_json()));
  EXPECT_TRUE(fake->has(KeyItem::DeviceRoot));
  EXPECT_FALSE(s->start_over_running()->load());
}

TEST_F(StartOverTest, TheKeyTroubleRoadTakesTheWordsStartOverAndRemovesTheKeys) {
  auto s = make_keyed(fake);
  ASSERT_TRUE(await(qor_state::online::load_device(s)));
  write_config();
  // The keyring refuses this program its key.
  fake->load_failures.emplace(KeyItem::DeviceRoot,
                              ks::KeyStoreError::unavailable(std::string(sys::texts::kDenied)));

  // 1,048,576 characters, which must be refused like any other wrong text. "Start  Over" has two
  // blanks in the middle and is wrong too, because only the ends are trimmed.
  const std::string long_text(1 << 20, 'x');
  for (const auto& typed : {std::string("start ove"), long_text, std::string("Start  Over")}) {
    auto r = start_over(s, {{"confirm_family_name", typed}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 422);
    EXPECT_EQ(r.error().details(), nlohmann::json({{"reason", "name_does_not_match"}}));
    // The request has found out the trouble and keeps it, though it went no further.
    EXPECT_EQ(s->key_trouble(), "denied");
    EXPECT_FALSE(fs::exists(mark()));
  }

  // The move's pairing is open: a move is on its way.
  s->moves().set_pairing_id(1);
  auto moving = start_over(s, {{"confirm_family_name", "start over"}});
  ASSERT_FALSE(moving);
  EXPECT_EQ(moving.error().status(), 409);
  EXPECT_EQ(moving.error().details(), nlohmann::json({{"reason", "move_running"}}));
  s->moves().cancel();

  log().clear();
  auto r = start_over(s, {{"confirm_family_name", "START OVER "}});
  ASSERT_TRUE(r) << r.error().message();
  // main_folder is empty here, although config.json named a folder.
  EXPECT_EQ(*r, nlohmann::json({{"state", "first_run"},
                                {"main_folder", ""},
                                {"family_told", "not_sent"},
                                {"told_computer", nullptr}}));
  EXPECT_FALSE(fs::exists(mark()));
  EXPECT_FALSE(fs::exists(config_json()));
  // A store that refuses access gives nothing up: its marker is cleared.
  EXPECT_FALSE(marker_exists());
  // The trouble and its note go with the keys; left in place, they would describe a key that no
  // longer exists.
  EXPECT_EQ(s->key_trouble(), std::nullopt);
  EXPECT_EQ(s->key_choice_note(), std::nullopt);
  auto done = log().with_message("start over: finished");
  ASSERT_EQ(done.size(), 1u);
  // Tells this road from "family" and "earlier_run" in the log.
  EXPECT_EQ(done[0].fields.at("how"), "key_trouble");
  EXPECT_EQ(done[0].fields.at("families"), "0");
  EXPECT_EQ(done[0].fields.at("pointer_files"), "1");
  EXPECT_EQ(done[0].fields.at("marks"), "1");
  EXPECT_FALSE(s->start_over_running()->load());
}

TEST_F(StartOverTest, AKeyMissingFromTheKeyringIsLostNewWithoutARememberedFolder) {
  struct Case {
    std::string_view text;
    bool remembered;
    std::optional<std::string_view> word;
  };
  // The same missing key is "lost" when a folder is remembered and "lost_new" when none is. A text
  // that matches no known trouble gives no word, so the start over is not offered for it.
  for (const Case& c : {Case{sys::texts::kKeyMissing, false, "lost_new"},
                        Case{sys::texts::kKeyMissing, true, "lost"},
                        Case{sys::texts::kMarkerUnreadable, false, "marker"},
                        Case{sys::texts::kTwoKeys, true, "conflict"},
                        Case{"the keyring crashed", true, std::nullopt}}) {
    // Folder and store are new in each case, so no remembered folder or failure carries over.
    fs::remove_all(app_data);
    auto store = std::make_shared<keystore_test::FakeSystemStore>();
    auto s = make_keyed(store);
    ASSERT_TRUE(await(qor_state::online::load_device(s)));
    if (c.remembered) {
      fs::create_directories(photos);
      fs::create_directories(app_data);
      qor_library::qordir::AppConfig config;
      config.main_folder = photos.string();
      config.device = "dev";
      config.folder_instance = "fi";
      ASSERT_TRUE(qor_library::qordir::write_app_config(app_data, config, files()));
      // Makes sure the file just written really counts as remembered, as "lost" depends on it.
      ASSERT_EQ(s->remembered_folder(), std::optional<fs::path>(photos));
    }
    // Set after the key was loaded once, so the store holds a key and only reading it fails.
    store->load_failures.emplace(KeyItem::DeviceRoot,
                                 ks::KeyStoreError::unavailable(std::string(c.text)));
    // Wrong words on purpose: the request looks at the key and names the trouble, but stops before
    // it removes anything.
    auto r = start_over(s, {{"confirm_family_name", "not the words"}});
    ASSERT_FALSE(r);
    // 422 means the road is open and only the text was wrong; 412 means there is nothing to start
    // over from.
    EXPECT_EQ(r.error().status(), c.word ? 422 : 412) << c.text;
    EXPECT_EQ(s->key_trouble(), c.word) << c.text << " " << c.remembered;
  }
}

TEST_F(StartOverTest, AFailingMarkWriteStopsBeforeAnythingIsRemoved) {
  StateSeams seams;
  // Only the write of the mark fails. The key files and config.json are written as usual, so the
  // setup below works.
  seams.write_step = [this](std::string_view step, const fs::path& file) {
    return step == "write" && file.filename().string().find("start-over") != std::string::npos
               ? std::make_error_code(std::errc::no_space_on_device)
               : std::error_code{};
  };
  // Built by hand because the hook has to go in when the engine is created. The fake store follows
  // before the device is loaded, so that the key lands in it.
  EngineStateConfig c;
  c.clock = clock;
  c.app_data = app_data;
  c.keys_folder = keys;
  auto s = EngineState::create(std::move(c), std::move(seams));
  s->with_system_key_store(fake);
  ASSERT_TRUE(await(qor_state::online::load_device(s)));
  write_config();
  fake->load_failures.emplace(KeyItem::DeviceRoot,
                              ks::KeyStoreError::unavailable(std::string(sys::texts::kDenied)));
  auto r = start_over(s, {{"confirm_family_name", "start over"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 500);
  EXPECT_TRUE(r.error().message().starts_with("start over: the mark could not be written: "))
      << r.error().message();
  EXPECT_FALSE(fs::exists(mark()));
  // The mark is written first, and if that fails nothing may be removed: a removal cut short
  // without a mark could never be finished later.
  EXPECT_TRUE(fs::exists(config_json()));
  EXPECT_TRUE(marker_exists());
}

}  // namespace
}  // namespace qor_state::testing
