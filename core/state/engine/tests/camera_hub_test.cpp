// The list of attached cameras: every change of stage, through the engine
// state's operations where they exist (so the events are seen) and through
// the hub for the import's steps, which belong to the import.
#include <gtest/gtest.h>

#include "camera_fixture.hpp"
#include "qor/media/camera/folder_card.hpp"

namespace qor_state::testing {
namespace {

using camera::Hub;
using camera::RunEnd;
namespace stage = camera::stage;

class CameraHubTest : public CameraStateTest {
 protected:
  void SetUp() override {
    CameraStateTest::SetUp();
    state->set_library(open_library());
    // The receiver is made last, so it holds nothing from the set-up and the tests can count
    // events from zero.
    rx.emplace(bus->subscribe());
  }

  // A card whose DCIM folder is empty: its look ends at once with nothing
  // new, and the tests drive the stages from there by hand.
  std::shared_ptr<const qor_media::camera::CameraStorage> card(const std::string& connection) {
    // Each card made in a test shares this one folder; what tells them apart is the connection
    // text.
    const auto root = dir.path() / "card";
    std::filesystem::create_directories(root / "DCIM");
    return std::make_shared<const qor_media::camera::FolderCard>(
        root, connection, qor_media::camera::StorageKind::Card);
  }

  // Attaches and lets the look end; the id, its events taken.
  std::string attach(const std::string& connection) {
    state->camera_attach(card(connection));
    // The look runs on a thread of its own. Joining it makes sure that its event is already queued
    // and that it cannot change the stage after a test has set one by hand.
    state->join_camera_threads();
    const auto seen = events();
    EXPECT_EQ(seen.size(), 2u);  // the attach and the look
    return seen.empty() ? std::string() : seen.front();
  }

  // Takes everything queued, so each call gives only the events since the last one. An id appears
  // once for each event, not once for each camera.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto e = rx->try_recv()) {
      EXPECT_EQ((*e)->type, "camera.changed");
      out.push_back((*e)->data.at("id").get<std::string>());
    }
    return out;
  }
  template <class F>
  void change(const std::string& id, F f) {
    // The id must belong to a record that is still there, since the found pointer is used
    // unchecked. The change goes straight to the hub and sends no event, so the events a test sees
    // come from the operation it calls next.
    state->with_cameras([&](Hub& hub) { f(hub, *hub.find(id)); });
  }
  // A record set by hand into `Running` with generation 2.
  void running(const std::string& id) {
    change(id, [](Hub& hub, camera::Conn& c) {
      // The hub takes an answer only in certain stages, so the record is moved to `Asking` first.
      // Its 10 new bytes fit in the 100 free, so `set_up` goes to `Running`; a fresh record has
      // generation 1 and the set-up raises it to 2.
      c.stage = stage::Asking{};
      c.plan.items = {0, 1};
      c.plan.new_bytes = 10;
      ASSERT_TRUE(hub.accept(c.id, {"family", false, false}));
      ASSERT_EQ(hub.set_up(c.id, {std::nullopt, std::nullopt, false, c.plan, 100, 5}), 2u);
    });
  }

  std::optional<qor_api::events::Receiver> rx;
};

TEST_F(CameraHubTest, AttachingTwiceMakesOneRecordAndOneEvent) {
  EXPECT_EQ(attach("mount:/media/u/A"), "c1");
  state->camera_attach(card("mount:/media/u/A"));
  state->join_camera_threads();
  // The second attach finds a record on the same connection, so it starts no second look and sends
  // nothing.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(state->with_cameras([](Hub& h) { return h.conns().size(); }), 1u);
  EXPECT_EQ(stage_of("c1"), "nothing_new");
}

// Stages with no import under way lose their record. `Starting` keeps it and reads as "running",
// because a run has still to report its end. A stalled import becomes disconnected, and one
// already disconnected stays as it is.
TEST_F(CameraHubTest, UnpluggingRemovesOrMarksByStage) {
  struct Case {
    std::string name;
    camera::Stage stage;
    std::string after;
  };
  const std::vector<Case> cases{
      {"reading", stage::Reading{}, "removed"},
      {"asking", stage::Asking{}, "removed"},
      {"done", stage::Done{}, "removed"},
      {"starting", stage::Starting{}, "running"},
      {"disconnected", stage::Disconnected{1, 2}, "disconnected"},
      {"stalled", stage::Stalled{1, 2}, "disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string connection = "mount:/media/u/" + c.name;
    const std::string id = attach(connection);
    change(id, [&](Hub&, camera::Conn& conn) { conn.stage = c.stage; });
    state->camera_detach(connection);
    // One event comes for each unplugging, also where the stage stays the same.
    EXPECT_EQ(events(), std::vector<std::string>{id});
    EXPECT_EQ(stage_of(id), c.after);
  }
  // Nothing attached on that connection: no event.
  state->camera_detach("mount:/media/u/none");
  EXPECT_TRUE(events().empty());
}

TEST_F(CameraHubTest, UnpluggedWhileRunningEndsDisconnectedWhateverTheRunSays) {
  attach("mount:/media/u/A");
  running("c1");
  // The flag is shared with the run, so the copy taken here shows the change made later by the
  // hub.
  const auto stop = state->with_cameras([](Hub& h) { return h.find("c1")->stop; });
  EXPECT_FALSE(stop->load());
  state->camera_detach("mount:/media/u/A");
  EXPECT_TRUE(stop->load());
  // Unplugging only asks the run to stop and notes that the card is gone. The stage waits for the
  // run's own report, which alone knows how many files were brought in.
  EXPECT_EQ(stage_of("c1"), "running");
  EXPECT_TRUE(state->with_cameras([](Hub& h) { return h.find("c1")->gone; }));
  // The run saw only the stop, yet the card is gone: Disconnected, with
  // what it brought in.
  RunEnd end;
  end.how = RunEnd::How::Stopped;
  end.safe = 1;
  end.planned = 2;
  // Generation 1 belongs to the time before the set-up, so its report is refused and changes
  // nothing. The same report under generation 2 is taken.
  EXPECT_FALSE(state->with_cameras([&](Hub& h) { return h.ended("c1", 1, end); }));
  EXPECT_TRUE(state->with_cameras([&](Hub& h) { return h.ended("c1", 2, end); }));
  const auto left = state->with_cameras([](Hub& h) { return h.find("c1")->stage; });
  ASSERT_TRUE(camera::is<stage::Disconnected>(left));
  EXPECT_EQ(std::get<stage::Disconnected>(left).safe, 1u);
  EXPECT_EQ(std::get<stage::Disconnected>(left).planned, 2u);
}

TEST_F(CameraHubTest, ReattachDuringAnImportMakesANewRecordAndKeepsTheOldRunsFlag) {
  attach("mount:/media/u/A");
  running("c1");
  // Both flags are copied out before the second attach, since that removes the record `c1` they
  // are read from.
  const auto [old_stop, old_finished] = state->with_cameras([](Hub& h) {
    return std::pair{h.find("c1")->stop, h.find("c1")->finished};
  });
  // Takes what is queued, because `attach` expects to find exactly its own two events.
  events();
  EXPECT_EQ(attach("mount:/media/u/A"), "c2");
  EXPECT_TRUE(old_stop->load());
  EXPECT_EQ(stage_of("c1"), "removed");
  EXPECT_EQ(stage_of("c2"), "nothing_new");
  // The old run stays listed by its connection although its record is gone. It leaves the list
  // only when its own finished flag is set, so a new import can tell that the old one is still at
  // work on the same card.
  state->with_cameras([&](Hub& h) {
    ASSERT_EQ(h.running().size(), 1u);
    EXPECT_EQ(h.running()[0].first, "mount:/media/u/A");
    EXPECT_EQ(h.running()[0].second, old_finished);
    EXPECT_TRUE(h.still_running("mount:/media/u/A"));
    old_finished->store(true);
    EXPECT_FALSE(h.still_running("mount:/media/u/A"));
    EXPECT_TRUE(h.running().empty());
  });
}

// The stages fall into three groups. While reading or importing, a dismissal changes nothing;
// after a broken import it removes the record; in the other stages the record stays and only its
// flag is set.
TEST_F(CameraHubTest, DismissingByStage) {
  struct Case {
    std::string name;
    camera::Stage stage;
    std::string after;
    bool dismissed;
  };
  const std::vector<Case> cases{
      {"reading", stage::Reading{}, "reading", false},
      {"starting", stage::Starting{}, "running", false},
      {"running", stage::Running{}, "running", false},
      {"disconnected", stage::Disconnected{}, "removed", false},
      {"stalled", stage::Stalled{}, "removed", false},
      {"asking", stage::Asking{}, "ask", true},
      {"done", stage::Done{}, "done", true},
      {"nothing", stage::NothingNew{}, "nothing_new", true},
      {"nospace", stage::NoSpace{}, "no_space", true},
      {"ignored", stage::Ignored{}, "ignored", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = attach("mount:/media/u/" + c.name);
    change(id, [&](Hub&, camera::Conn& conn) { conn.stage = c.stage; });
    ASSERT_TRUE(state->camera_dismiss(id));
    // The event comes also when nothing changed.
    EXPECT_EQ(events(), std::vector<std::string>{id});
    EXPECT_EQ(stage_of(id), c.after);
    // A removed record is not found any more, so its flag can be read only where one is left.
    if (c.after != "removed") {
      EXPECT_EQ(state->with_cameras([&](Hub& h) { return h.find(id)->dismissed; }), c.dismissed);
    }
  }
  const auto missing = state->camera_dismiss("c99");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status(), 404);
  EXPECT_EQ(missing.error().message(), "no such camera");
  EXPECT_TRUE(events().empty());
}

TEST_F(CameraHubTest, IdsAreNeverUsedAgain) {
  EXPECT_EQ(attach("mount:/media/u/A"), "c1");
  state->camera_detach("mount:/media/u/A");
  EXPECT_EQ(events(), (std::vector<std::string>{"c1"}));
  EXPECT_EQ(attach("mount:/media/u/A"), "c2");
  // The first drop removes the record and the second finds none, yet both send their event.
  state->camera_drop("c2");
  state->camera_drop("c2");  // the event comes even when none was there
  EXPECT_EQ(events(), (std::vector<std::string>{"c2", "c2"}));
}

TEST_F(CameraHubTest, AnIgnoredRecordBlocksASecondOneUntilUnplugged) {
  attach("mount:/media/u/A");
  // A change carries the generation it was meant for. A fresh record has 1, so 2 does not match
  // and is passed over.
  state->camera_set("c1", 2, camera::Change::Ignored);  // another generation: nothing
  EXPECT_EQ(stage_of("c1"), "nothing_new");
  state->camera_set("c1", 1, camera::Change::Ignored);
  EXPECT_EQ(stage_of("c1"), "ignored");
  // An ignored camera has no word for the list, so a caller has to test for this stage before it
  // uses the result.
  EXPECT_FALSE(camera::stage_word(stage::Ignored{}));
  state->camera_attach(card("mount:/media/u/A"));
  EXPECT_EQ(events(), (std::vector<std::string>{"c1"}));  // the ignore only
  state->camera_detach("mount:/media/u/A");
  EXPECT_EQ(events(), (std::vector<std::string>{"c1"}));
  // Unplugging removed the ignored record, so the same connection is free for a new one with the
  // next id.
  EXPECT_EQ(attach("mount:/media/u/A"), "c2");
}

TEST_F(CameraHubTest, AnImportRunsThroughItsStages) {
  Hub hub;
  // A hub of its own, without the engine state, starts no look and sends no events, so a null
  // storage will do and each step is made by hand.
  ASSERT_TRUE(hub.attach(nullptr, "x"));
  auto& c = *hub.find("c1");
  c.stage = stage::Asking{};
  c.plan.items = {3};
  c.plan.new_bytes = 500;
  // No answer outside Asking and NoSpace.
  auto saved = hub.accept("c1", {"family", true, false});
  ASSERT_TRUE(saved && camera::is<stage::Asking>(*saved));
  EXPECT_FALSE(hub.accept("c1", {"family", true, false}));
  // Too little room: NoSpace with the shortfall; a failed set-up goes back.
  auto plan = c.plan;
  // The plan needs 500 bytes and 200 are free, so 300 are missing. The generation goes up to 2
  // even though no run starts.
  ASSERT_EQ(hub.set_up("c1", {std::nullopt, std::nullopt, false, plan, 200, 0}), 2u);
  const auto& ns = std::get<stage::NoSpace>(hub.find("c1")->stage);
  EXPECT_EQ(ns.needed_bytes, 500u);
  EXPECT_EQ(ns.short_by_bytes, 300u);
  EXPECT_EQ(ns.planned, 1u);
  saved = hub.accept("c1", {"family", true, false});
  // The saved stage is `NoSpace` this time, and going back to it lets the user answer again once
  // there is room.
  hub.set_up_failed("c1", *saved);
  EXPECT_TRUE(camera::is<stage::NoSpace>(hub.find("c1")->stage));
  hub.accept("c1", {"family", true, false});
  // The failed set-up in between used no generation, so this one gives 3. With 1,000 bytes free
  // the plan fits, and the totals come from its one item and 500 bytes.
  ASSERT_EQ(hub.set_up("c1", {std::nullopt, std::nullopt, false, plan, 1000, 1'000}), 3u);
  const auto& run = std::get<stage::Running>(hub.find("c1")->stage);
  EXPECT_EQ(run.progress.items_total, 1u);
  EXPECT_EQ(run.progress.bytes_total, 500u);
  EXPECT_EQ(run.started_ms, 1'000);

  // Samples: bytes never go back; of the old ones only the newest stays.
  qor_media::camera::Progress p;
  p.new_bytes = 100;
  // A report from generation 2 is stale, as the run has 3, and leaves no sample.
  EXPECT_FALSE(hub.progress("c1", 2, p, 2'000));
  EXPECT_TRUE(hub.progress("c1", 3, p, 2'000));
  p.new_bytes = 50;
  EXPECT_TRUE(hub.progress("c1", 3, p, 3'000));
  p.new_bytes = 100;
  EXPECT_TRUE(hub.progress("c1", 3, p, 100'000));
  // The reports are 100 bytes at 2,000, 50 at 3,000 and 100 at 100,000. The 50 is stored as 100,
  // so the count never falls. At 100,000 both earlier samples are old and only the one at 3,000
  // stays. The last report equals the last sample, so it does not move the time of the last
  // change.
  const auto& track = std::get<stage::Running>(hub.find("c1")->stage).track;
  EXPECT_EQ(track.samples,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3'000, 100}, {100'000, 100}}));
  // A report whose bytes differ from the last sample's counts as a change.
  EXPECT_EQ(track.last_change_ms, 3'000u);

  RunEnd end;
  end.how = RunEnd::How::Done;
  end.done.items = 1;
  EXPECT_TRUE(hub.ended("c1", 3, end));
  EXPECT_TRUE(camera::is<stage::Done>(hub.find("c1")->stage));
  // The end of the run also empties the plan, so a finished record does not go on offering files
  // that were already brought in.
  EXPECT_TRUE(hub.find("c1")->plan.items.empty());
  EXPECT_EQ(hub.find("c1")->plan.new_bytes, 0u);
}

TEST_F(CameraHubTest, TheEndOfARunGivesItsStage) {
  struct Case {
    RunEnd::How how;
    // The position of the expected stage among the alternatives of `Stage`; adding or moving an
    // alternative there changes these numbers.
    std::size_t index;
  };
  for (const auto& c : std::vector<Case>{{RunEnd::How::Failed, 7},
                                         {RunEnd::How::Disconnected, 7},
                                         {RunEnd::How::Stalled, 8},
                                         {RunEnd::How::DiskFull, 6},
                                         {RunEnd::How::Stopped, 5}}) {
    Hub hub;
    hub.attach(nullptr, "x");
    // The stage is set directly, without a set-up, so the generation is still the 1 that `ended`
    // is given below.
    hub.find("c1")->stage = stage::Running{};
    RunEnd end;
    end.how = c.how;
    end.safe = 4;
    end.planned = 9;
    ASSERT_TRUE(hub.ended("c1", 1, end));
    EXPECT_EQ(hub.find("c1")->stage.index(), c.index) << static_cast<int>(c.how);
    // `Failed` and `Disconnected` end in the same stage but not with the same counts: after a
    // failure the reported 4 safe files are dropped and the stage says 0.
    if (c.how == RunEnd::How::Failed) {
      EXPECT_EQ(std::get<stage::Disconnected>(hub.find("c1")->stage).safe, 0u);
    }
  }
}

TEST_F(CameraHubTest, ThePromptIsCalledOutsideTheLock) {
  int calls = 0;
  state->camera_prompt();  // none set: nothing
  // The prompt reads the camera list from inside the call. If the lock were still held around it,
  // this inner call would wait for a lock its own thread holds.
  state->set_camera_prompt([&] {
    // The lock is free: the list can be read from the prompt.
    state->with_cameras([](Hub&) {});
    ++calls;
  });
  state->camera_prompt();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qor_state::testing
