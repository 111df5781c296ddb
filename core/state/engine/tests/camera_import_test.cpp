// The answer to "whose camera is this?", the import it starts and how the
// record ends, over a real family record, a real library and card folders
// made in a temporary folder, on the hand-moved clock.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>

#include "camera_fixture.hpp"
#include "qor/api/events/bus.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/library/diskguard/space.hpp"
#include "qor/library/owners/inputs.hpp"
#include "qor/media/camera/folder_card.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/family/record/record.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/state/engine/busy.hpp"
#include "qor/testkit/threads.hpp"

namespace qor_state::testing {
namespace {

using camera::Hub;
using qor_media::camera::CameraError;
using qor_media::camera::CameraStorage;
using qor_media::camera::CardItem;
using qor_media::camera::FolderCard;
using qor_media::camera::ItemReader;
namespace stage = camera::stage;

// What a test holds of a card's reads: the item whose first read waits
// until let go, and whether the card is still there.
struct Gate {
  // The mutex guards waiting and let_go. The name in hold is read without it when the card opens
  // an item, so a test sets hold before it starts the import; present is atomic because a test
  // flips it while the import thread may be reading.
  std::mutex mu;
  std::condition_variable cv;
  std::string hold;  // file name whose first read waits
  bool waiting = false;
  bool let_go = false;
  std::atomic<bool> present{true};
  std::function<void()> on_hold;  // run once when the held read starts

  // Returns once the held read has begun and let the import thread go to sleep. There is no time
  // limit, so a hold name that no copy reaches would block the test for good. The flag is not
  // reset, so later calls return at once.
  void wait_until_held() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting; });
  }
  // let_go stays true from here on, so a release that comes before the held read is not lost. It
  // also makes a gate good for one hold only; a test that needs a second hold makes a new Gate.
  void release() {
    std::lock_guard lock(mu);
    let_go = true;
    cv.notify_all();
  }
};

// Passes reads on to the real reader, but can put its first read to sleep until the gate is
// released. That freezes an import in the middle of one item, with the items before it already
// dealt with.
class GateReader final : public ItemReader {
 public:
  GateReader(std::unique_ptr<ItemReader> inner, std::shared_ptr<Gate> gate, bool held)
      : inner_(std::move(inner)), gate_(std::move(gate)), held_(held) {}
  std::expected<std::size_t, CameraError> read(std::span<std::uint8_t> buf) override {
    if (held_) {
      // Cleared before the wait, so that only the first read sleeps and the rest of the item flows
      // through without touching the gate's mutex.
      held_ = false;
      if (gate_->on_hold) gate_->on_hold();
      std::unique_lock lock(gate_->mu);
      gate_->waiting = true;
      gate_->cv.notify_all();
      gate_->cv.wait(lock, [&] { return gate_->let_go; });
    }
    // Looked at after the wait, not before it: a test can hold the read, take the card away and
    // then release, and the very read that was held fails. Checked earlier, that read would still
    // bring data from a card that is gone.
    if (!gate_->present)
      return std::unexpected(CameraError(qor_media::camera::IoKind::Other, "gone"));
    return inner_->read(buf);
  }

 private:
  std::unique_ptr<ItemReader> inner_;
  std::shared_ptr<Gate> gate_;
  bool held_;
};

// A card folder read through a gate.
class GatedCard final : public CameraStorage {
 public:
  GatedCard(FolderCard inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  std::string debug() const override { return inner_.debug(); }
  std::string connection() const override { return inner_.connection(); }
  qor_media::camera::StorageKind kind() const override { return inner_.kind(); }
  qor_media::camera::DeviceTags device_tags() const override { return inner_.device_tags(); }
  std::expected<std::vector<CardItem>, CameraError> list() const override { return inner_.list(); }
  std::expected<std::unique_ptr<ItemReader>, CameraError> open(
      const CardItem& item) const override {
    // A card that is gone fails here with NotFound, while a reader opened earlier fails with Other
    // in read, so both ways of losing a card can occur during a run.
    if (!gate_->present)
      return std::unexpected(CameraError(qor_media::camera::IoKind::NotFound, "gone"));
    auto r = inner_.open(item);
    if (!r) return std::unexpected(r.error());
    // Only a whole copy waits, never the look's first bytes.
    const bool held = item.name == gate_->hold && opened_.fetch_add(1) == 1;
    return std::make_unique<GateReader>(std::move(*r), gate_, held);
  }
  bool is_present() const override { return gate_->present && inner_.is_present(); }

 private:
  FolderCard inner_;
  std::shared_ptr<Gate> gate_;
  mutable std::atomic<int> opened_{0};
};

// A disk whose free bytes the test sets.
class SetSpace final : public qor_library::diskguard::SpaceSource {
 public:
  std::string debug() const override { return "set space"; }
  std::expected<qor_library::diskguard::Space, std::error_code> space(
      const std::filesystem::path&) const override {
    // The free bytes are whatever the test last stored, so copying photos does not lower them.
    // Tests that work out a shortfall have to allow for that.
    return qor_library::diskguard::Space{kTotal, available.load()};
  }
  static constexpr std::uint64_t kTotal = 1'000'000'000'000;
  std::atomic<std::uint64_t> available{kTotal / 2};
};

// Gives the tests one engine wired to a family record, a library on a disk with settable room, and
// gated cards. The usual path is card_folder, card, attach, answer, then join_camera_threads
// before the outcome is read. Tests that hold a read must release the gate before they join, or
// the join would wait for a thread that cannot end.
class CameraImportTest : public CameraStateTest {
 protected:
  void SetUp() override {
    CameraStateTest::SetUp();
    set_space = std::make_shared<SetSpace>();
    // Put in place before open_library() is called below. A test that wants another source of free
    // space changes this member and then opens the library again.
    space = set_space;
    state->set_camera_prompt([this] { ++prompts; });
    shared.emplace(family.record_for(family.id(family.home)));
    state->set_node_family(camera::NodeFamily{*shared, family.home_keys});
    state->set_library(open_library());
    // Subscribed last, so the events of the set-up itself are not among those a test counts.
    rx.emplace(bus->subscribe());
  }

  // A card folder with photos of the given sizes under DCIM/100TEST.
  fs::path card_folder(const std::vector<std::size_t>& sizes) {
    const auto root = dir.path() / ("card" + std::to_string(++cards));
    fs::create_directories(root / "DCIM" / "100TEST");
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // The content is built from the folder's path and the index, so no two files made here are
      // meant to share a hash and be taken for the same photo. The resize only ever grows a file:
      // a size of 10 leaves a longer jpeg_like body as it is, so small sizes mean "as small as
      // possible".
      std::string bytes = jpeg_like(root.native() + "/" + std::to_string(i));
      bytes.resize(std::max(bytes.size(), sizes[i]), 'x');
      qor_testkit::write_file(root / "DCIM" / "100TEST" / item_name(i), bytes);
    }
    return root;
  }
  // Gives IMG_0000.JPG to IMG_0009.JPG for 0 to 9; an index of 10 would add a digit, so cards here
  // stay below ten files.
  static std::string item_name(std::size_t i) { return "IMG_000" + std::to_string(i) + ".JPG"; }

  // The serial comes from the number of folders made so far: after the first card_folder() it is
  // S11, after the second S12. Calling card() again for the same folder with no new one in between
  // therefore gives the same camera, and calling it after another card_folder() gives a different
  // one. Without a serial all tags stay empty. The text "mount:" plus the path is what
  // camera_detach takes later.
  std::shared_ptr<const CameraStorage> card(const fs::path& root, bool serial = true) {
    qor_media::camera::DeviceTags tags;
    if (serial) tags = {"Kestrel", "Kestrel K1", "S1" + std::to_string(cards)};
    return std::make_shared<GatedCard>(
        FolderCard(root, "mount:" + root.native(), qor_media::camera::StorageKind::Card)
            .with_tags(std::move(tags)),
        gate);
  }

  // Attaches a card and lets its look end.
  std::string attach(std::shared_ptr<const CameraStorage> storage) {
    state->camera_attach(std::move(storage));
    state->join_camera_threads();
    // Mirrors the engine's own numbering of records, c1, c2 and so on, by counting calls of this
    // helper. A test that calls camera_attach directly has to write the next id itself, and the
    // count here is then one behind.
    return "c" + std::to_string(++attached);
  }

  std::expected<nlohmann::json, ApiError> answer(const std::string& id, nlohmann::json body) {
    return state->camera_import(id, body);
  }
  nlohmann::json for_anna(bool remember = true) {
    return {{"person_id", family.person.text()}, {"remember", remember}};
  }

  // The entries of this computer's record of a type.
  std::vector<qor_record::entry::Entry> entries_of(std::uint64_t type) {
    // The entries are copied out inside the callback, so the tests can look at them after the read
    // has ended and after the record has grown.
    return shared->read([&](const qor_record::record::FamilyRecord& r) {
      std::vector<qor_record::entry::Entry> out;
      for (const auto& e : r.all_entries())
        if (e.type() == type) out.push_back(e);
      return out;
    });
  }
  std::vector<std::uint64_t> body_keys(const qor_record::entry::Entry& e) {
    std::vector<std::uint64_t> keys;
    for (const auto& [k, v] : e.body().iter()) keys.push_back(*k.as_uint());
    return keys;
  }
  // Empties the receiver as it reads, so a call returns only what came since the previous one.
  // Calling it and dropping the result is how a test starts counting afresh.
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    while (auto e = rx->try_recv()) out.push_back((*e)->type);
    return out;
  }
  template <class F>
  auto on(const std::string& id, F&& f) {
    // The record is looked up and used inside with_cameras, and f's result comes back by value, so
    // nothing points into the hub afterwards. The pointer from find is not tested: the id must be
    // one that exists.
    return state->with_cameras([&](Hub& hub) { return f(*hub.find(id)); });
  }
  void set_room(std::uint64_t room) {
    const auto status = state->library()->disk_status();
    ASSERT_TRUE(status);
    // Free space is built up from the guard's reserve, the bytes already promised to copies under
    // way, and the room wanted. After set_room(1'000) a held copy keeps what it was promised and
    // 1,000 bytes are left for new items.
    set_space->available = status->reserve + status->reserved + room;
  }

  qor_net::testfamily::TestFamily family{{.wall_ms = 1'790'000'000'000}};
  std::optional<qor_net::shared::SharedRecord> shared;
  std::shared_ptr<SetSpace> set_space;
  // Shared with the cards and their readers, so a test can put a new gate here while an old card
  // still holds the earlier one. card() takes the gate that is current when it is called, so the
  // change comes first.
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::optional<qor_api::events::Receiver> rx;
  int prompts = 0;
  int cards = 0;
  int attached = 0;
};

TEST_F(CameraImportTest, TheFamilysAnswerAddsTheSharedPersonThenTheCamera) {
  const auto id = attach(card(card_folder({10, 10})));
  ASSERT_EQ(stage_of(id), "ask");
  const auto r = answer(id, {{"person_id", "family"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (nlohmann::json{{"started", true}}));
  state->join_camera_threads();

  const auto persons = entries_of(qor_record::body::code::kPersonAdded);
  const auto sources = entries_of(qor_record::body::code::kSourceAdded);
  ASSERT_EQ(sources.size(), 1u);
  ASSERT_EQ(persons.size(), 2u);  // Anna, then the family's
  // The source entry names a person, so the person must have the lower sequence number; a reader
  // going through the record in order would otherwise meet a camera whose owner is not there yet.
  EXPECT_LT(persons.back().seq(), sources.front().seq());
  const auto shared_person = state->shared_person();
  ASSERT_TRUE(shared_person);
  EXPECT_EQ(state->person_name(*shared_person), "Family");

  EXPECT_EQ(stage_of(id), "done");
  on(id, [&](const camera::Conn& c) {
    const auto& done = std::get<stage::Done>(c.stage);
    EXPECT_EQ(done.items, 2u);
    EXPECT_EQ(done.photos, 2u);
    EXPECT_TRUE(c.plan.items.empty());
    EXPECT_EQ(c.person, shared_person);
    // The answer said nothing about "remember", so this shows that leaving it out counts as yes.
    EXPECT_TRUE(c.automatic);
  });
  const auto types = event_types();
  // One event for the run, though two photos came in.
  EXPECT_EQ(std::ranges::count(types, "photos.added"), 1);
  const auto list = state->cameras_json();
  EXPECT_EQ(list["items"][0]["result"]["person_name"], "Family");
  EXPECT_EQ(list["items"][0]["result"]["items"], 2);
  EXPECT_TRUE(list["items"][0]["result"]["album"].is_null());
  EXPECT_EQ(list["items"][0]["device_folder"], "Kestrel K1");
  EXPECT_TRUE(fs::exists(photos / "Family" / "Kestrel K1"));

  // A second family answer finds the shared person and adds none.
  const auto second = attach(card(card_folder({12})));
  ASSERT_TRUE(answer(second, {{"family", true}}));
  state->join_camera_threads();
  EXPECT_EQ(entries_of(qor_record::body::code::kPersonAdded).size(), 2u);
  EXPECT_EQ(entries_of(qor_record::body::code::kSourceAdded).size(), 2u);
}

TEST_F(CameraImportTest, AKnownCameraWritesOnlyWhatChanged) {
  const auto id = attach(card(card_folder({10})));
  ASSERT_TRUE(answer(id, for_anna(true)));
  state->join_camera_threads();
  ASSERT_EQ(stage_of(id), "done");
  // The same record asked again (as a look of the known camera leaves it).
  auto ask_again = [&] {
    // Only the stage is put back; no new look is made. The answer then has to find out by itself
    // that the card's one photo is already in.
    on(id, [](camera::Conn& c) {
      c.stage = stage::Asking{};
      return 0;
    });
  };
  ask_again();
  // Counted after the first import, so the checks below measure only what the repeated answers
  // write, whatever the first run has added.
  const auto updates_before = entries_of(qor_record::body::code::kSourceUpdated).size();
  const auto r = answer(id, for_anna(true));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (nlohmann::json{{"started", false}}));  // nothing new any more
  EXPECT_EQ(stage_of(id), "nothing_new");
  EXPECT_EQ(entries_of(qor_record::body::code::kSourceUpdated).size(), updates_before);

  ask_again();
  // There is still nothing to import, yet the changed "remember" has to reach the record. A person
  // who only wants to be asked next time is not ignored for lack of new photos.
  ASSERT_TRUE(answer(id, for_anna(false)));
  const auto updates = entries_of(qor_record::body::code::kSourceUpdated);
  ASSERT_EQ(updates.size(), updates_before + 1);
  // The update carries the source's key and the one field that changed. The person is the same as
  // before, so it is left out and not written again.
  EXPECT_EQ(body_keys(updates.back()), (std::vector<std::uint64_t>{0, 4}));  // source, auto
  EXPECT_FALSE(on(id, [](const camera::Conn& c) { return c.automatic; }));
}

TEST_F(CameraImportTest, AnswersThatAreRefused) {
  const auto id = attach(card(card_folder({10})));
  struct Case {
    std::string name;
    nlohmann::json body;
    int status;
    std::string message;
  };
  qor_record::ids::PersonId stranger;
  // A well-formed id that belongs to nobody in this family. It gets past the parsing that stops
  // "sam" with a 400 and fails at the lookup, hence the 404.
  stranger.bytes.fill(0x42);
  const std::vector<Case> cases{
      {"no person and none stored", nlohmann::json::object(), 400, "whose camera is this?"},
      {"not an object", nlohmann::json::array({1}), 400, "whose camera is this?"},
      {"person of the wrong type", {{"person_id", 5}}, 400, "whose camera is this?"},
      {"family as text", {{"family", "yes"}}, 400, "whose camera is this?"},
      {"not a person id", {{"person_id", "sam"}}, 400, "bad person_id"},
      {"another family's person", {{"person_id", stranger.text()}}, 404, "no such person"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = answer(id, c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), c.status);
    EXPECT_EQ(r.error().message(), c.message);
    // A refusal must leave the record waiting. The cases share one id, so a case that moved the
    // stage would also spoil the ones after it.
    EXPECT_EQ(stage_of(id), "ask");
  }
  EXPECT_TRUE(entries_of(qor_record::body::code::kSourceAdded).empty());
  const auto missing = answer("c99", for_anna());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status(), 404);
  EXPECT_EQ(missing.error().message(), "no such camera");
}

TEST_F(CameraImportTest, OnlyARecordWaitingForAnAnswerTakesOne) {
  const auto id = attach(card(card_folder({10})));
  // Asking and NoSpace are not in the list because both take an answer; the second is how "try
  // again" works. The stages are set by hand with no thread behind them, so the refusal has to
  // come from the stage alone.
  const std::vector<camera::Stage> stages{stage::Reading{},    stage::Starting{},
                                          stage::Running{},    stage::Done{},
                                          stage::NothingNew{}, stage::Disconnected{}};
  for (const auto& s : stages) {
    SCOPED_TRACE(s.index());
    on(id, [&](camera::Conn& c) {
      c.stage = s;
      return 0;
    });
    const auto r = answer(id, for_anna());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 409);
    EXPECT_EQ((*r.error().details())["reason"], "not_waiting");
  }
}

TEST_F(CameraImportTest, TwoClientsAnsweringAtOnceOneIsRefused) {
  const auto id = attach(card(card_folder({10, 10, 10})));
  // Sized before the threads start, so each writes its own slot and the vector does not move under
  // them.
  std::vector<std::expected<nlohmann::json, ApiError>> results(2);
  std::thread a([&] { results[0] = answer(id, for_anna()); });
  std::thread b([&] { results[1] = answer(id, for_anna()); });
  a.join();
  b.join();
  state->join_camera_threads();
  const int refused = (results[0] ? 0 : 1) + (results[1] ? 0 : 1);
  // Exactly one refusal, whichever thread wins. The slower one may find the record starting,
  // running or already done, and gets "not_waiting" in each case, so the test does not hang on
  // timing. The assert also guards the next lines, which read the error of the refused result.
  ASSERT_EQ(refused, 1);
  const auto& no = results[0] ? results[1] : results[0];
  EXPECT_EQ((*no.error().details())["reason"], "not_waiting");
  EXPECT_EQ(stage_of(id), "done");
  EXPECT_EQ(entries_of(qor_record::body::code::kSourceAdded).size(), 1u);
}

TEST_F(CameraImportTest, TooLittleRoomAsksForSpaceAndTryAgainReusesTheAnswer) {
  const auto id = attach(card(card_folder({4'000, 4'000})));
  set_room(1'000);
  // Reset after the attach, because the look may already have prompted for the question itself.
  // The 1 below then belongs to the shortage alone.
  prompts = 0;
  const auto r = answer(id, {{"person_id", family.person.text()}, {"leave_out_junk", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (nlohmann::json{{"started", false}}));
  // Read without joining: the room is checked before the answer returns, which is also why
  // "started" can already be false.
  EXPECT_EQ(stage_of(id), "no_space");
  EXPECT_EQ(prompts, 1);
  on(id, [](const camera::Conn& c) {
    const auto& s = std::get<stage::NoSpace>(c.stage);
    EXPECT_EQ(s.safe, 0u);
    EXPECT_EQ(s.planned, 2u);
    EXPECT_EQ(s.short_by_bytes, s.needed_bytes - 1'000);
    return 0;
  });
  EXPECT_EQ(state->cameras_json()["items"][0]["space"]["planned"], 2);

  // "Try again" sends nothing: the stored answer is used whole.
  set_room(1'000'000'000);
  const auto again = answer(id, nlohmann::json::object());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, (nlohmann::json{{"started", true}}));
  state->join_camera_threads();
  EXPECT_EQ(stage_of(id), "done");
  // This choice was sent only with the first answer, so finding it here shows that the empty
  // second body did not replace the stored answer with defaults.
  EXPECT_TRUE(on(id, [](const camera::Conn& c) { return c.answer->leave_out_junk; }));
}

// A real small disk: the library on a tmpfs of 4 MiB has no room above
// the guard's reserve for 3 MiB of photos.
TEST_F(CameraImportTest, ALibraryOnASmallTmpfsHasNoRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root; not tried";
  const auto small = dir.path() / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "no tmpfs could be mounted here; not tried";
  // Unmounts when the test body ends, also when an assert leaves it early, and so before the
  // fixture clears its temporary folder. The detach flag lets that work even if the library still
  // has files open there.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  photos = small / "Photos";
  // With the hand-set source gone, the free bytes are those of the real disk. The photos take
  // 3,000,000 bytes and the tmpfs holds 4,194,304, so they would fit on the bare disk; only the
  // guard's reserve makes it too small.
  space = nullptr;
  state->set_library(open_library());
  const auto id = attach(card(card_folder({1'000'000, 1'000'000, 1'000'000})));
  prompts = 0;
  const auto r = answer(id, for_anna());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (nlohmann::json{{"started", false}}));
  EXPECT_EQ(stage_of(id), "no_space");
  EXPECT_EQ(prompts, 1);
  // Closes the library while its disk is still mounted; the unmount follows when the body ends.
  state->set_library(std::nullopt);
}

TEST_F(CameraImportTest, EverythingAlreadyHereEndsDoneWithoutNewPhotos) {
  const auto root = card_folder({10, 20});
  const auto id = attach(card(root, false));
  ASSERT_TRUE(answer(id, for_anna()));
  state->join_camera_threads();
  ASSERT_EQ(stage_of(id), "done");
  state->camera_detach("mount:" + root.native());
  // Throws away the first run's events, so the count at the end covers the second run only.
  event_types();

  // Without a serial the card is planned whole again; the library knows
  // every photo by its hash.
  const auto again = attach(card(root, false));
  ASSERT_EQ(stage_of(again), "ask");
  ASSERT_TRUE(answer(again, for_anna()));
  state->join_camera_threads();
  EXPECT_EQ(stage_of(again), "done");
  on(again, [](const camera::Conn& c) {
    const auto& done = std::get<stage::Done>(c.stage);
    // Items already in the library count as done, so a run that adds nothing still reports 2. The
    // absence of a photos.added event is what tells the two runs apart.
    EXPECT_EQ(done.items, 2u);
    EXPECT_FALSE(done.album);
    return 0;
  });
  EXPECT_EQ(std::ranges::count(event_types(), "photos.added"), 0);
}

TEST_F(CameraImportTest, AStopDuringABigItemLetsItFinishAndAsksAgainWithoutIt) {
  const auto root = card_folder({10, 2'000'000, 10});
  gate->hold = item_name(1);
  const auto id = attach(card(root));
  ASSERT_TRUE(answer(id, for_anna()));
  // Makes sure the stop falls inside the second copy. Without the wait it could come before the
  // first item or after the last, and the number of items left would vary.
  gate->wait_until_held();
  // Photos are moving: the busy marker says so.
  qor_api::jobs::JobStore jobs;
  EXPECT_EQ(state->busy_reason(jobs), BusyReason::camera_import);
  ASSERT_TRUE(state->camera_stop(id));
  EXPECT_EQ(stage_of(id), "running");  // a stop changes no stage
  gate->release();
  state->join_camera_threads();
  EXPECT_EQ(stage_of(id), "ask");
  on(id, [](const camera::Conn& c) {
    // The first two are in the library and seen; the last is still new.
    EXPECT_EQ(c.plan.items.size(), 1u);
    if (c.plan.items.size() == 1) {
      // The plan holds indexes into the card's item list, not items, so a plan is only good
      // together with the list it was made from.
      EXPECT_EQ((*c.items)[c.plan.items[0]].name, item_name(2));
    }
    return 0;
  });
  EXPECT_EQ(state->cameras_json()["items"][0]["new_items"], 1);
  EXPECT_EQ(state->busy_reason(jobs), std::nullopt);
  const auto missing = state->camera_stop("c99");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status(), 404);
}

TEST_F(CameraImportTest, APulledCardEndsDisconnectedWithWhatIsSafe) {
  const auto root = card_folder({10, 2'000, 10});
  gate->hold = item_name(1);
  const auto id = attach(card(root));
  ASSERT_TRUE(answer(id, for_anna()));
  gate->wait_until_held();
  // The order matters: the card is gone and detached before the held read wakes, so that read
  // fails and the second item does not count. The first was finished before the hold, which gives
  // 1 safe of 3 planned.
  gate->present = false;
  state->camera_detach("mount:" + root.native());
  gate->release();
  state->join_camera_threads();
  EXPECT_EQ(stage_of(id), "disconnected");
  on(id, [](const camera::Conn& c) {
    const auto& d = std::get<stage::Disconnected>(c.stage);
    EXPECT_EQ(d.safe, 1u);
    EXPECT_EQ(d.planned, 3u);
    return 0;
  });
  const auto shown = state->cameras_json()["items"][0];
  EXPECT_EQ(shown["safe"], 1);
  EXPECT_FALSE(shown.contains("stalled"));
}

TEST_F(CameraImportTest, AStalledCardShowsStalledUnlessItWasPulled) {
  for (const bool pulled : {false, true}) {
    SCOPED_TRACE(pulled);
    // The first round's gate has been let go and would hold nothing in the second.
    gate = std::make_shared<Gate>();
    const auto root = card_folder({10, 2'000});
    gate->hold = item_name(1);
    const auto id = attach(card(root));
    ASSERT_TRUE(answer(id, for_anna()));
    gate->wait_until_held();
    if (pulled) state->camera_detach("mount:" + root.native());
    // A minute without data on the hand-moved clock.
    const std::string word = "disconnected";
    // The clock moves 5 seconds a try, so a minute takes at least 12 tries, and the polling gives
    // the watching thread real time to notice. The stage must change while the read is still
    // asleep; the release comes only afterwards, so that the thread can end and be joined.
    ASSERT_TRUE(qor_testkit::eventually([&] {
      clock->advance(std::chrono::seconds(5));
      return on(id, [](const camera::Conn& c) { return !camera::is<stage::Running>(c.stage); });
    }));
    gate->release();
    state->join_camera_threads();
    EXPECT_EQ(stage_of(id), word);
    const bool stalled =
        on(id, [](const camera::Conn& c) { return camera::is<stage::Stalled>(c.stage); });
    // Both stages are shown by the same word, so the type of the stage is what separates a card
    // that went silent from one that was pulled.
    EXPECT_EQ(stalled, !pulled);
    if (!pulled) {
      const auto items = state->cameras_json()["items"];
      EXPECT_EQ(items[items.size() - 1]["stalled"], true);
      state->camera_dismiss(id);
    }
  }
}

TEST_F(CameraImportTest, AFillingDiskAsksForTheRoomOfWhatDidNotFit) {
  const auto root = card_folder({100'000, 300'000, 50'000});
  // The first item holds its room already when the disk fills.
  gate->hold = item_name(0);
  const auto id = attach(card(root));
  ASSERT_TRUE(answer(id, for_anna()));
  gate->wait_until_held();
  // Done during the hold, so the first item goes through on the room it was promised, and the
  // 300,000 and 50,000 byte items meet a disk with almost none.
  set_room(1'000);
  gate->release();
  state->join_camera_threads();
  ASSERT_EQ(stage_of(id), "no_space");
  on(id, [&](const camera::Conn& c) {
    const auto& s = std::get<stage::NoSpace>(c.stage);
    EXPECT_EQ(s.safe, 1u);
    EXPECT_EQ(s.planned, 3u);
    const auto& items = *c.items;
    std::uint64_t rest = 0;
    for (const auto& item : items)
      if (item.name != item_name(0)) rest += item.size;
    EXPECT_EQ(s.needed_bytes, rest);
    // Against the room the disk has now (this disk's free bytes are set by
    // hand, so the first item's copy took none of them).
    EXPECT_EQ(s.short_by_bytes, rest - state->library()->disk_status()->room);
    EXPECT_GT(s.short_by_bytes, 0u);
    return 0;
  });
}

TEST_F(CameraImportTest, AReattachDuringTheRunLeavesTheNewRecordAlone) {
  const auto root = card_folder({10, 2'000, 10});
  gate->hold = item_name(1);
  const auto storage = card(root);
  const auto id = attach(storage);
  // "Remember" is off so that the same camera asks again when it comes back; otherwise the new
  // record would start its import without an answer.
  ASSERT_TRUE(answer(id, for_anna(false)));
  gate->wait_until_held();
  // The same volume comes again: a new record, the old import runs on.
  state->camera_attach(storage);
  const std::string again = "c2";
  ASSERT_TRUE(qor_testkit::eventually([&] { return stage_of(again) == "ask"; }));
  EXPECT_EQ(stage_of(id), "removed");
  // Its own import is set up, then waits for the old one to finish.
  std::optional<std::expected<nlohmann::json, ApiError>> r;
  std::atomic<bool> answered{false};
  // The answer does not return until the old import has finished, and this thread is the one that
  // must release it, so the call needs a thread of its own.
  std::thread t([&] {
    r = answer(again, for_anna(false));
    answered = true;
  });
  ASSERT_TRUE(qor_testkit::eventually([&] { return stage_of(again) == "running"; }));
  // The new record already shows as running while its answer is still waiting, which proves the
  // wait lies after the set-up. The result itself is read only after the join below.
  EXPECT_FALSE(answered);
  gate->release();
  t.join();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, (nlohmann::json{{"started", true}}));
  state->join_camera_threads();
  state->join_camera_threads();
  // The old run's end was not written to the new record.
  EXPECT_EQ(stage_of(again), "done");
  // All three count, including those the old run had already brought in.
  EXPECT_EQ(on(again, [](const camera::Conn& c) { return std::get<stage::Done>(c.stage).items; }),
            3u);
}

TEST_F(CameraImportTest, NoLibraryAtTheRunsStartEndsItDisconnected) {
  const auto id = attach(card(card_folder({10})));
  state->set_library(std::nullopt);
  state->camera_run(id, 1, nullptr, nullptr, {0}, {family.person, {}}, false,
                    std::make_shared<std::atomic<bool>>(false));
  on(id, [](camera::Conn& c) {
    c.stage = stage::Running{};
    return 0;
  });
  // The first call met a record that was not running; this one meets a running record and must end
  // it. Null stands in for two arguments, which works only as long as the run looks for the
  // library before it uses them. The one planned index gives planned 1.
  state->camera_run(id, 1, nullptr, nullptr, {0}, {family.person, {}}, false,
                    std::make_shared<std::atomic<bool>>(false));
  on(id, [](const camera::Conn& c) {
    const auto& d = std::get<stage::Disconnected>(c.stage);
    EXPECT_EQ(d.safe, 0u);
    EXPECT_EQ(d.planned, 1u);
    return 0;
  });
}

TEST_F(CameraImportTest, TheRecordsFolderOpensOnlyOnceItHasAPerson) {
  const auto id = attach(card(card_folder({10})));
  auto r = state->camera_open_folder(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the camera has no folder yet");
  ASSERT_TRUE(answer(id, for_anna()));
  state->join_camera_threads();
  // This engine has no window of its own: the opener is asked all the same.
  r = state->camera_open_folder(id);
  // Whether a folder can be opened depends on the machine, so success and any other error are both
  // accepted; only the "no folder yet" answer would be wrong once there is a person.
  if (!r) {
    EXPECT_NE(r.error().message(), "the camera has no folder yet");
  }
  EXPECT_EQ(state->camera_open_folder("c99").error().status(), 404);

  const auto source = *on(id, [](const camera::Conn& c) { return c.source; });
  const auto target = state->camera_folder_target(source);
  ASSERT_TRUE(target);
  EXPECT_TRUE(std::holds_alternative<CameraFolder>(*target));
  const std::vector<qor_record::ids::SourceId> both{source, source};
  // The same source asked twice gives its prefix twice: duplicates are not merged.
  EXPECT_EQ(*state->camera_folder_prefixes(both),
            (std::vector<std::string>{"Anna/Kestrel K1", "Anna/Kestrel K1"}));
}

}  // namespace
}  // namespace qor_state::testing

namespace qor_state::testing {
namespace {

TEST_F(CameraImportTest, ACameraInTwoPersonsFoldersCountsBothAndOpensTheMainFolder) {
  qor_record::body::PersonAdded bob;
  bob.person.bytes.fill(0x0b);
  bob.name = "Bob";
  bob.folder = "Bob";
  bob.permissions = qor_record::body::member_permissions();
  ASSERT_TRUE(shared->append(*family.home_keys, {bob.item()}, *clock));

  const auto root = card_folder({10});
  const auto id = attach(card(root));
  ASSERT_TRUE(answer(id, for_anna(false)));
  state->join_camera_threads();
  ASSERT_EQ(stage_of(id), "done");
  const auto source = *on(id, [](const camera::Conn& c) { return c.source; });

  // A new photo on the card, and this time the camera is Bob's.
  clock->advance(std::chrono::hours(1));
  qor_testkit::write_file(root / "DCIM" / "100TEST" / item_name(1), jpeg_like("later"));
  on(id, [](camera::Conn& c) {
    // The list is replaced, not changed in place, because it is shared and constant. The plan is
    // left alone, so the answer has to work out the new items from this list.
    c.items = std::make_shared<const std::vector<CardItem>>(*c.storage->list());
    c.stage = stage::Asking{};
    return 0;
  });
  const auto later = state->now_ms();
  ASSERT_TRUE(answer(id, {{"person_id", bob.person.text()}, {"remember", false}}));
  state->join_camera_threads();
  ASSERT_EQ(stage_of(id), "done");
  const auto updates = entries_of(qor_record::body::code::kSourceUpdated);
  ASSERT_FALSE(updates.empty());
  // The stored "remember" is already false from the first answer, so only the person is written
  // this time.
  EXPECT_EQ(body_keys(updates.back()), (std::vector<std::uint64_t>{0, 2}));  // source, person

  const auto known = state->known_cameras_json();
  ASSERT_TRUE(known) << known.error().message();
  ASSERT_EQ((*known)["items"].size(), 1u);
  const auto& k = (*known)["items"][0];
  EXPECT_EQ(k["id"], source.text());
  EXPECT_EQ(k["kind"], "card");
  EXPECT_EQ(k["items"], 2);
  EXPECT_GE(k["last_import_ms"].get<std::int64_t>(), later);
  EXPECT_EQ(k["person_name"], "Bob");

  const auto target = state->camera_folder_target(source);
  ASSERT_TRUE(target);
  // One source now has photos under Anna and under Bob. No single camera folder would show both,
  // so the target is the main folder, while the prefixes list one entry for each person's folder.
  EXPECT_TRUE(std::holds_alternative<MainFolder>(*target));
  const std::vector<qor_record::ids::SourceId> asked{source};
  const auto prefixes = state->camera_folder_prefixes(asked);
  ASSERT_TRUE(prefixes);
  EXPECT_EQ(prefixes->size(), 2u);
}

}  // namespace
}  // namespace qor_state::testing

namespace qor_state::testing {
namespace {

TEST_F(CameraImportTest, ACameraMarkedForItIsImportedWithoutAsking) {
  const auto root = card_folder({10});
  ASSERT_TRUE(answer(attach(card(root)), for_anna(true)));
  state->join_camera_threads();
  state->camera_detach("mount:" + root.native());

  // Back with a new photo: recognised by its serial, imported for Anna.
  qor_testkit::write_file(root / "DCIM" / "100TEST" / item_name(1), jpeg_like("new"));
  prompts = 0;
  // No folder was made since, so card() gives serial S11 again and the camera is recognised. That
  // is also why only the new photo is planned, where a card without a serial is planned whole.
  state->camera_attach(card(root));
  state->join_camera_threads();  // the look, which starts the import
  state->join_camera_threads();
  const std::string id = "c2";
  EXPECT_EQ(stage_of(id), "done");
  EXPECT_EQ(prompts, 0);
  on(id, [&](const camera::Conn& c) {
    EXPECT_EQ(c.person, family.person);
    EXPECT_EQ(std::get<stage::Done>(c.stage).items, 1u);
    return 0;
  });
}

}  // namespace
}  // namespace qor_state::testing

namespace qor_state::testing {
namespace {

// Hashes a file with the b3sum tool. The name is left out of the output, so equal files at
// different paths compare equal. If the tool is missing or fails the result is empty, and a caller
// has to check for that, or two failures would look like two equal files.
std::string b3sum_of(const fs::path& file) {
  std::string out;
  if (FILE* p = ::popen(("b3sum --no-names '" + file.native() + "'").c_str(), "r")) {
    char buf[128];
    if (std::fgets(buf, sizeof buf, p)) out = buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// An engine killed while it copies a card: another engine on the same
// library answers again and brings in the rest, with no second row for
// what the first had stored and no part file left behind.
TEST_F(CameraImportTest, AnEngineKilledMidImportLeavesNothingToRepair) {
  const auto root = card_folder({10, 200'000, 20});
  // The camera is known already, so both engines write nothing new for it.
  qor_record::ids::SourceId source;
  source.bytes.fill(0x5c);
  qor_record::body::SourceAdded added;
  added.source = source;
  added.name = "Kestrel K1";
  added.kind = 4;
  added.model = "Kestrel K1";
  // Must match what card() builds later. No folder is made after this, so both engines see this
  // same serial and find this source by it.
  added.serial = "S1" + std::to_string(cards);
  added.person = family.person;
  added.folder = "Kestrel K1";
  ASSERT_TRUE(shared->append(*family.home_keys, {added.item()}, *clock));
  // The parent lets go of the library before the fork, so the child opens it as its only user.
  state->set_library(std::nullopt);
  auto reopen = [&] {
    qor_library::core::LibraryConfig c;
    c.photo_folder = photos;
    c.engine_version = "test";
    c.clock = clock;
    c.host = "test-host";
    c.space = space;
    const auto inputs = shared->read([](const qor_record::record::FamilyRecord& r) {
      return qor_library::owners::FolderInputs::from_state(r.state());
    });
    auto opened = Library::open_with(std::move(c), inputs, false);
    if (!opened) throw std::runtime_error(opened.error().debug());
    return std::move(opened->library);
  };

  ::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The engine that is killed: the second item's copy waits, and the
    // process dies there.
    gate->hold = item_name(1);
    // A fork carries over only the calling thread, so the child builds a new engine with threads
    // of its own instead of using the parent's state.
    auto engine = make_camera_state();
    engine->set_node_family(camera::NodeFamily{*shared, family.home_keys});
    engine->set_library(reopen());
    engine->camera_attach(card(root));
    engine->join_camera_threads();
    // Leaves with _exit so that the child runs no destructors or test reporting on the parent's
    // behalf. An exit code is not a signal, so the parent's check fails and prints the 3.
    if (!engine->camera_import("c1", for_anna(false))) ::_exit(3);
    gate->wait_until_held();
    ::raise(SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child must have died of the signal. An ordinary exit would mean that it never reached the
  // held copy, and the rest of the test would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  state->set_library(reopen());
  const auto id = attach(card(root));
  ASSERT_EQ(stage_of(id), "ask");
  // What the killed engine copied is seen or already here: not new.
  EXPECT_EQ(on(id, [](const camera::Conn& c) { return c.source; }), source);
  ASSERT_TRUE(answer(id, for_anna(false)));
  state->join_camera_threads();
  ASSERT_EQ(stage_of(id), "done");

  // Every card item once in the camera's folder, byte for byte; no part
  // file anywhere in the library.
  const auto folder = photos / "Anna" / "Kestrel K1";
  std::map<std::string, std::string> copies;
  std::uint64_t parts = 0;
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(photos)) {
    if (!e.is_regular_file()) continue;
    all += e.path().native() + "\n";
    if (e.path().extension() == ".part") ++parts;
    // The added slash keeps out a sibling folder whose name merely begins with the same text. The
    // map is keyed by path, so a photo stored twice under two names shows up as a fourth entry.
    if (e.path().native().starts_with(folder.native() + "/"))
      copies[e.path().native()] = b3sum_of(e.path());
  }
  EXPECT_EQ(parts, 0u) << all;
  ASSERT_EQ(copies.size(), 3u) << all;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto on_card = b3sum_of(root / "DCIM" / "100TEST" / item_name(i));
    // An empty hash would mean that b3sum did not run; stopping here gives a clearer failure than
    // a count that does not match.
    ASSERT_FALSE(on_card.empty());
    EXPECT_EQ(std::ranges::count_if(copies, [&](const auto& c) { return c.second == on_card; }), 1);
  }
  on(id, [](const camera::Conn& c) {
    EXPECT_EQ(std::get<stage::Done>(c.stage).items, 3u);
    return 0;
  });
}

}  // namespace
}  // namespace qor_state::testing

namespace qor_state::testing {
namespace {

TEST_F(CameraImportTest, CardFilesThatVanishOrShrinkAreCountedUnreadable) {
  const auto root = card_folder({10, 5'000, 10});
  const auto id = attach(card(root));
  // After the look: one file goes, one gets shorter.
  fs::remove(root / "DCIM" / "100TEST" / item_name(0));
  fs::resize_file(root / "DCIM" / "100TEST" / item_name(1), 100);
  ASSERT_TRUE(answer(id, for_anna()));
  state->join_camera_threads();
  ASSERT_EQ(stage_of(id), "done");
  const auto result = state->cameras_json()["items"][0]["result"];
  EXPECT_EQ(result["items"], 1);
  EXPECT_EQ(result["unreadable"], 2);
}

TEST_F(CameraImportTest, ItemTimesAtTheLimitsStillGiveAnExample) {
  const auto id = attach(card(card_folder({10})));
  struct Case {
    std::vector<std::optional<std::int64_t>> times;
    nlohmann::json example;
  };
  // The largest value in milliseconds falls in August of the year 292278994, and the smallest
  // beside it must not overflow or win. With -1 the moment is one millisecond before 1970, so the
  // date has to round down to December 1969; rounding towards zero would give January 1970. An
  // item without a time is passed over, and with no times at all there is no example.
  const std::vector<Case> cases{
      {{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
       {{"name", "b"}, {"year", "292278994"}, {"month", "08"}}},
      {{std::nullopt, std::nullopt}, nullptr},
      // The later in the list wins a tie.
      {{0, 0}, {{"name", "b"}, {"year", "1970"}, {"month", "01"}}},
      {{-1, std::nullopt}, {{"name", "a"}, {"year", "1969"}, {"month", "12"}}},
  };
  for (const auto& c : cases) {
    on(id, [&](camera::Conn& conn) {
      std::vector<CardItem> items(2);
      items[0].name = "a";
      items[0].modified_ms = c.times[0];
      items[1].name = "b";
      items[1].modified_ms = c.times[1];
      conn.items = std::make_shared<const std::vector<CardItem>>(std::move(items));
      return 0;
    });
    EXPECT_EQ(state->cameras_json()["items"][0]["example"], c.example);
  }
}

}  // namespace
}  // namespace qor_state::testing
