// The busy marker: its text beside jq's, its write and the faults it
// shrugs off, and the watch over the engine state's reason on a loop the
// test steps and a hand-set clock.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "qor/api/jobs/jobs.hpp"
#include "qor/async/task.hpp"
#include "qor/async/test_loop.hpp"
#include "qor/state/engine/busy.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/threads.hpp"
#include "status_fixture.hpp"

namespace qor_state::testing {
namespace {

using namespace std::chrono_literals;

// The text is checked twice, against a literal and against a round trip through jq, so key order,
// spacing and number form all have to agree.
TEST(BusyMarker, IsOneCompactLineAsJqWritesIt) {
  if (!qor_testkit::have_tool("/usr/bin/jq")) GTEST_SKIP() << "no jq";
  qor_testkit::TempDir dir("qor-busy");
  struct Case {
    std::optional<BusyReason> reason;
    std::string_view text;
  } cases[] = {
      {std::nullopt, R"({"busy":false,"reason":"none","since_ms":5,"updated_at_ms":7})"},
      {BusyReason::backup, R"({"busy":true,"reason":"backup","since_ms":5,"updated_at_ms":7})"},
      {BusyReason::camera_import,
       R"({"busy":true,"reason":"camera import","since_ms":5,"updated_at_ms":7})"},
      {BusyReason::restore, R"({"busy":true,"reason":"restore","since_ms":5,"updated_at_ms":7})"},
  };
  for (const auto& c : cases) {
    const auto text = busy::render(c.reason, 5, 7);
    EXPECT_EQ(text, c.text);
    busy::write_atomic(dir.path(), text);
    auto jq = qor_testkit::run_command("/usr/bin/jq -j -c . '" +
                                       (dir.path() / busy::kFileName).string() + "'");
    // With `-c` jq writes compactly and with `-j` it adds no newline, so the output can be
    // compared byte for byte with what was written.
    ASSERT_EQ(jq.status, 0) << jq.err;
    EXPECT_EQ(jq.out, text);
  }
  // Large times stay whole numbers.
  EXPECT_EQ(busy::render(std::nullopt, 9'223'372'036'854'775'807, 0),
            R"({"busy":false,"reason":"none","since_ms":9223372036854775807,"updated_at_ms":0})");
}

TEST(BusyMarker, WritesThroughATemporaryFileAndGivesUpSilently) {
  qor_testkit::TempDir dir("qor-busy");
  const auto folder = dir.path() / "a" / "b";
  // Neither `a` nor `b` exists yet, so the write has to make the whole chain of folders; the
  // second write then has to replace a marker that is already there.
  busy::write_atomic(folder, "one");
  EXPECT_EQ(qor_testkit::read_file(folder / "busy.json"), "one");
  busy::write_atomic(folder, "two");
  EXPECT_EQ(qor_testkit::read_file(folder / "busy.json"), "two");
  EXPECT_FALSE(fs::exists(folder / "busy.json.tmp"));

  // A folder in the way of the marker, and a file in the way of the folder.
  const auto blocked = dir.path() / "blocked";
  // A file cannot be renamed over a directory, so the last step of the write fails here. The
  // temporary file must be cleared away all the same.
  fs::create_directories(blocked / "busy.json");
  busy::write_atomic(blocked, "three");
  EXPECT_TRUE(fs::is_directory(blocked / "busy.json"));
  EXPECT_FALSE(fs::exists(blocked / "busy.json.tmp"));
  qor_testkit::write_file(dir.path() / "file", "x");
  // Here the folder itself cannot be made, as its parent is a plain file. The call has no result
  // to check, so the test looks only at what is left on disk.
  busy::write_atomic(dir.path() / "file" / "sub", "four");
  EXPECT_EQ(qor_testkit::read_file(dir.path() / "file"), "x");
}

TEST(BusyMarker, IsThisUsersAloneWhateverTheUmaskAndNeverWrittenThroughALink) {
  qor_testkit::TempDir dir("qor-busy-private");
  // `lstat` looks at a link itself and not at its target. On failure the answer is 01000, which
  // equals none of the modes expected below, so a missing file fails the comparison.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000;
  };
  const auto made = dir.path() / "a" / "b";
  const auto given = dir.path() / "given";
  fs::create_directories(given);
  // The mode is set outright because the one from `create_directories` depends on the umask the
  // test was started with.
  ASSERT_EQ(::chmod(given.c_str(), 0755), 0);
  // With a umask of 0 the system takes no bits away, so the private modes below can come only from
  // the write itself. The umask belongs to the whole process and is put back before the checks.
  const mode_t old = ::umask(0);
  busy::write_atomic(made, "one");
  busy::write_atomic(given, "two");
  ::umask(old);
  EXPECT_EQ(mode(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode(made), 0700u);
  EXPECT_EQ(mode(made / busy::kFileName), 0600u);
  EXPECT_EQ(qor_testkit::read_file(made / busy::kFileName), "one");
  // A folder the engine was given keeps its mode; the marker in it does not.
  EXPECT_EQ(mode(given), 0755u);
  EXPECT_EQ(mode(given / busy::kFileName), 0600u);

  const auto victim = dir.path() / "victim";
  struct Case {
    std::string name;
    // Plants something in `folder` (made); false when it cannot here.
    std::function<bool(const fs::path& folder)> plant;
  };
  const std::vector<Case> cases{
      {"a link at the temporary name",
       [&](const fs::path& folder) {
         // A write that opened the temporary name through this link would put its text into the
         // victim file.
         fs::create_symlink(victim, folder / (std::string(busy::kFileName) + ".tmp"));
         return true;
       }},
      {"a link at the marker's name",
       [&](const fs::path& folder) {
         fs::create_symlink(victim, folder / busy::kFileName);
         return true;
       }},
      {"a link in place of the folder",
       [&](const fs::path& folder) {
         // The empty folder gives way to a link to the test's top folder. A write that followed it
         // would leave a marker there, which is what the check on `dir.path()` looks for.
         fs::remove(folder);
         fs::create_directory_symlink(dir.path(), folder);
         return true;
       }},
      {"another user's folder",
       [&](const fs::path& folder) {
         // The first condition keeps `chown` from being tried without root; the case is then
         // reported as skipped rather than failed.
         return ::geteuid() == 0 && ::chown(folder.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const auto& k : cases) {
    // The victim is written anew for each case, so damage from one case cannot show up under the
    // name of another.
    qor_testkit::write_file(victim, "kept");
    const auto folder = dir.path() / ("planted " + k.name);
    fs::create_directories(folder);
    if (!k.plant(folder)) {
      std::printf("skipped (needs root to give a folder away): %s\n", k.name.c_str());
      continue;
    }
    busy::write_atomic(folder, "secret");
    EXPECT_EQ(qor_testkit::read_file(victim), "kept") << k.name;
    EXPECT_FALSE(fs::exists(dir.path() / busy::kFileName)) << k.name;
    // The outcomes differ by case: a link at the marker's name ends as a regular file with the new
    // text, while a folder of another user gets no marker at all.
    if (k.name == "a link at the marker's name") {
      // The link itself is replaced, not what it points to.
      EXPECT_EQ(mode(folder / busy::kFileName), 0600u) << k.name;
      EXPECT_EQ(qor_testkit::read_file(folder / busy::kFileName), "secret") << k.name;
    } else if (k.name == "another user's folder") {
      EXPECT_FALSE(fs::exists(folder / busy::kFileName)) << k.name;
    }
  }
}

// All steps go through one marker, so their order matters. The backup is written at 605,000; at
// 634,999 only 29,999 ms have passed and nothing is due, at 635,000 the full 30,000 have. The beat
// moves `updated_at_ms` alone, while a new reason also resets `since_ms`. Idle readings do not
// beat, even after 594 seconds.
TEST(BusyMarker, TheMarkerWritesOnChangesAndBeatsEveryThirtySecondsWhileBusy) {
  busy::Marker m;
  using R = BusyReason;
  struct Step {
    std::optional<R> reason;
    std::int64_t now;
    // Empty means that this reading calls for no write.
    std::optional<std::string_view> text;
  } steps[] = {
      {std::nullopt, 1'000,
       R"({"busy":false,"reason":"none","since_ms":1000,"updated_at_ms":1000})"},
      {std::nullopt, 6'000, {}},
      {std::nullopt, 600'000, {}},
      {R::backup, 605'000,
       R"({"busy":true,"reason":"backup","since_ms":605000,"updated_at_ms":605000})"},
      {R::backup, 634'999, {}},
      {R::backup, 635'000,
       R"({"busy":true,"reason":"backup","since_ms":605000,"updated_at_ms":635000})"},
      {R::restore, 640'000,
       R"({"busy":true,"reason":"restore","since_ms":640000,"updated_at_ms":640000})"},
      {std::nullopt, 645'000,
       R"({"busy":false,"reason":"none","since_ms":645000,"updated_at_ms":645000})"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(m.next(s.reason, s.now), s.text) << s.now;
  }
  // The first reading is written whatever it says.
  busy::Marker busy_first;
  // Nothing was written before, so there is no earlier state to compare with and even a busy first
  // reading has to give a text.
  EXPECT_TRUE(busy_first.next(R::camera_import, 3));
}

// Runs the watch with its two ends replaced: the reading comes from a real engine state and a job
// store, and the writes land in `written` instead of a file. Time moves only through `wait_s` or
// the clock, so each test can name the exact second of a write.
class BusyWatch : public StatusTest {
 protected:
  void SetUp() override {
    StatusTest::SetUp();
    family();
    open();
    node_up();
  }
  void start() {
    // The watch holds the state weakly. A shared pointer here would keep the engine alive for as
    // long as its own watch runs, and the reading that says `gone` would never come.
    std::weak_ptr<EngineState> weak = state;
    auto read = [weak, jobs = jobs]() {
      auto s = weak.lock();
      return s ? busy::Reading{.gone = false, .reason = s->busy_reason(*jobs)}
               : busy::Reading{.gone = true, .reason = std::nullopt};
    };
    // The text is parsed before it is kept, so a marker that is not valid JSON throws here, and
    // the tests can compare single fields.
    auto write = [this](std::string text) -> boost::asio::awaitable<void> {
      written.push_back(json::parse(text));
      co_return;
    };
    task = qor_async::spawn(loop.ex(), busy::watch(clock, read, write));
    // The watch runs up to its first wait, so the first marker is already in `written` when
    // `start` returns.
    loop.drain();
  }
  // Whole seconds since the watch started, in steps the test loop runs.
  void wait_s(int seconds) {
    // The clock goes one second at a time with a drain after each, so a timer set by one cycle is
    // in place before the clock reaches its time. A single jump would run cycles late and change
    // the times they write.
    for (int i = 0; i < seconds; ++i) {
      clock->advance(1s);
      loop.drain();
    }
  }
  std::int64_t now() const { return static_cast<std::int64_t>(clock->wall_ms()); }

  qor_async::TestLoop loop;
  std::shared_ptr<qor_api::jobs::JobStore> jobs = std::make_shared<qor_api::jobs::JobStore>();
  std::vector<json> written;
  qor_async::JoinHandle<void> task;
};

TEST_F(BusyWatch, AnIdleEngineWritesOnceAtStart) {
  const auto t0 = now();
  start();
  // Two minutes would hold four beats if an idle engine had them.
  wait_s(120);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0],
            (json{{"busy", false}, {"reason", "none"}, {"since_ms", t0}, {"updated_at_ms", t0}}));
}

// The backup opens at 2 s and is seen by the cycle at 5 s. Beats follow at 35, 65 and 95 s, each
// 30 s after the last write. It closes at 97 s and the cycle at 100 s writes idle. The camera
// starts moving at 25 s, in the middle of the backup, and causes no write of its own.
TEST_F(BusyWatch, ALongBackupBeatsEveryThirtySecondsAndACameraDoesNotChangeIt) {
  start();
  const auto t0 = now();
  wait_s(2);
  ++session;
  play(iphone(), ev::Opened{});
  wait_s(3);  // the cycle at 5 s
  wait_s(20);
  state->activity_flags().set_camera_moving(true);
  wait_s(72);  // 97 s in
  play(iphone(), ev::Closed{});
  state->activity_flags().set_camera_moving(false);
  wait_s(3);  // the cycle at 100 s

  std::vector<std::int64_t> updated;
  for (const auto& w : written) updated.push_back(w["updated_at_ms"]);
  EXPECT_EQ(updated, (std::vector<std::int64_t>{t0, t0 + 5'000, t0 + 35'000, t0 + 65'000,
                                                t0 + 95'000, t0 + 100'000}));
  // Entry 0 is the idle start, and entries 1 to 4 are one backup: its first write and three beats,
  // with the same `since_ms` throughout.
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(written[i]["reason"], "backup");
    EXPECT_EQ(written[i]["busy"], true);
    EXPECT_EQ(written[i]["since_ms"], t0 + 5'000);
  }
  EXPECT_EQ(written[5]["reason"], "none");
  EXPECT_EQ(written[5]["since_ms"], t0 + 100'000);
}

TEST_F(BusyWatch, JobsNameTheirReasons) {
  start();
  const auto copy = jobs->start("mirror_copy", 1);
  wait_s(5);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1]["reason"], "backup");
  // One job ends and the next begins between two cycles, so the watch sees backup turn straight
  // into restore. That is why the third entry is the restore and no idle marker comes between.
  jobs->finish(copy.id, json::object());
  const auto restore = jobs->start("missing_restore", 1);
  wait_s(5);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[2]["reason"], "restore");
  jobs->finish(restore.id, json::object());
  wait_s(5);
  EXPECT_EQ(written.back()["reason"], "none");
}

TEST_F(BusyWatch, TheWatchEndsOnceTheEngineIsGone) {
  start();
  EXPECT_FALSE(task.is_finished());
  // The fixture lets go of its observer and its state; the watch notices only at its next reading,
  // so the clock has to pass a cycle.
  observer.reset();
  state.reset();
  wait_s(5);
  EXPECT_TRUE(task.is_finished());
}

TEST_F(BusyWatch, TheEngineWritesTheFileAndIdleAtQuit) {
  // A marker left by a run that did not end by quit.
  fs::create_directories(app_data);
  qor_testkit::write_file(app_data / "busy.json",
                          R"({"busy":true,"reason":"backup","since_ms":1,"updated_at_ms":2})");
  EXPECT_EQ(state->busy_dir(), app_data);
  // This is the engine's own watch with real file writes, so the test waits with `eventually` for
  // work that the loop and the clock alone do not finish.
  auto watch = qor_async::spawn(loop.ex(), state->watch_busy(jobs));
  const auto marker = app_data / "busy.json";
  // The clock stands still here: the write at the start has to replace the old busy marker without
  // waiting for a cycle.
  ASSERT_TRUE(qor_testkit::eventually([&] {
    loop.drain();
    return json::parse(qor_testkit::read_file(marker))["busy"] == false;
  }));
  // A folder in the way: no marker, no error, and the watch goes on. The
  // clock moves a second at a time: each cycle's write runs on the pool.
  fs::remove(marker);
  fs::create_directories(marker);
  ++session;
  play(iphone(), ev::Opened{});
  // Each try moves the clock one second, with a drain before and after, so both finished writes
  // and newly due timers are handled before the condition is tested.
  const auto cycles_until = [&](auto done) {
    return qor_testkit::eventually([&] {
      loop.drain();
      clock->advance(1s);
      loop.drain();
      return done();
    });
  };
  const auto marker_says = [&](bool busy) {
    // `busy` is captured by value because the returned lambda is used after this call has ended
    // and its parameter is gone.
    return [&, busy] {
      // While a folder or nothing stands at the path there is no text to parse, so the condition
      // just says not yet.
      if (!fs::is_regular_file(marker)) return false;
      return json::parse(qor_testkit::read_file(marker))["busy"] == busy;
    };
  };
  // Ten seconds take in two cycles, so the change to backup is met while the folder still blocks
  // the marker.
  for (int i = 0; i < 10; ++i) {
    clock->advance(1s);
    loop.drain();
  }
  EXPECT_TRUE(fs::is_directory(marker));
  fs::remove(marker);
  // The next heartbeat writes it.
  ASSERT_TRUE(cycles_until(marker_says(true)));
  play(iphone(), ev::Closed{});
  ASSERT_TRUE(cycles_until(marker_says(false)));
  EXPECT_FALSE(watch.is_finished());
  // The watch is stopped before the idle marker is written, so that no later cycle can write over
  // it.
  watch.abort();
  loop.drain();

  // Moving the clock on gives the last marker a time of its own. Both of its times have to be this
  // moment, not the start of an earlier idle stretch.
  clock->advance(1s);
  state->write_busy_idle();
  const auto last = json::parse(qor_testkit::read_file(marker));
  EXPECT_EQ(last["busy"], false);
  EXPECT_EQ(last["since_ms"], last["updated_at_ms"]);
  EXPECT_EQ(last["updated_at_ms"], now());
}

// An empty app data path counts as none, so the second row falls back to the parent of the state
// text. A bare `state.json` has no parent part, so there is no folder to use.
TEST_F(StatusTest, TheBusyFolderIsTheAppDataFolderElseTheParentOfTheStateText) {
  struct Case {
    std::optional<fs::path> app;
    std::optional<std::string> text;
    std::optional<fs::path> dir;
  } cases[] = {
      {fs::path("/srv/app"), "/var/lib/qor/state.json", fs::path("/srv/app")},
      {fs::path(""), "/var/lib/qor/state.json", fs::path("/var/lib/qor")},
      {std::nullopt, "/var/lib/qor/state.json", fs::path("/var/lib/qor")},
      {std::nullopt, "state.json", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EngineStateConfig cfg;
    cfg.clock = clock;
    cfg.app_data = c.app;
    cfg.engine_state_text = c.text;
    auto s = EngineState::create(std::move(cfg));
    EXPECT_EQ(s->busy_dir(), c.dir) << c.text.value_or("-");
    // Without a folder the watch has nothing to do and ends in the first drain instead of waiting
    // for cycles, and the idle write at quit has to return without a fault.
    if (!c.dir) {
      qor_async::TestLoop loop;
      auto w =
          qor_async::spawn(loop.ex(), s->watch_busy(std::make_shared<qor_api::jobs::JobStore>()));
      loop.drain();
      EXPECT_TRUE(w.is_finished());
      s->write_busy_idle();
    }
  }
}

}  // namespace
}  // namespace qor_state::testing
