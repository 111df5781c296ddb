// The first look at a card, over a real library and a card folder in a
// temporary folder, and the family record's cameras: which source a camera
// is recognised by, and which of its names the family learns.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>

#include "camera_fixture.hpp"
#include "qor/api/events/bus.hpp"
#include "qor/media/camera/folder_card.hpp"
#include "qor/net/shared/shared_record.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/testkit/threads.hpp"

namespace qor_state::testing {
namespace {

using camera::Hub;
using qor_media::camera::Identity;
using qor_record::ids::SourceId;
namespace stage = camera::stage;

SourceId source_of(std::uint8_t fill) {
  SourceId s;
  s.bytes.fill(fill);
  return s;
}
qor_record::ids::PersonId person_of(std::uint8_t fill) {
  qor_record::ids::PersonId p;
  p.bytes.fill(fill);
  return p;
}

class CameraLookTest : public CameraStateTest {
 protected:
  // The callback counts how often a look asks for the window. Tests read the plain int only after
  // join_camera_threads, when no look can still be changing it.
  void SetUp() override {
    CameraStateTest::SetUp();
    state->set_camera_prompt([this] { ++prompts; });
  }

  // A card folder with `n` photos under DCIM/100TEST.
  std::shared_ptr<const qor_media::camera::CameraStorage> card(
      int n, qor_media::camera::DeviceTags tags = {}) {
    // Each call gets a folder of its own, card1, card2 and so on, so two cards in one test do not
    // share files or a connection.
    const auto root = dir.path() / ("card" + std::to_string(++cards));
    // The photo folder is made even for n = 0, which gives an empty card rather than one without
    // DCIM.
    fs::create_directories(root / "DCIM" / "100TEST");
    for (int i = 0; i < n; ++i) {
      // The content is seeded with the folder and the number, so photos differ within a card and
      // between cards. The file name keeps its four digits only up to n = 10.
      qor_testkit::write_file(root / "DCIM" / "100TEST" / ("IMG_000" + std::to_string(i) + ".JPG"),
                              jpeg_like(root.native() + std::to_string(i)));
    }
    // The connection text is built from the folder; it is what camera_detach is given to say which
    // card has gone.
    return std::make_shared<const qor_media::camera::FolderCard>(
        qor_media::camera::FolderCard(root, "mount:" + root.native(),
                                      qor_media::camera::StorageKind::Card)
            .with_tags(std::move(tags)));
  }

  int prompts = 0;
  int cards = 0;
};

TEST_F(CameraLookTest, ACardWithANewPhotoAsksAndBringsTheWindowForward) {
  state->set_library(open_library());
  // The library is set first, so this look has nothing to wait for. Joining then waits for it to
  // end, and the stage read afterwards is the final one.
  state->camera_attach(card(1));
  state->join_camera_threads();
  EXPECT_EQ(stage_of("c1"), "ask");
  state->with_cameras([](Hub& hub) {
    const auto& c = *hub.find("c1");
    // The one photo is both found on the card and planned for import. No family was given, so no
    // source is recognised and nothing may start by itself.
    EXPECT_EQ(c.plan.items.size(), 1u);
    EXPECT_EQ(c.items->size(), 1u);
    EXPECT_FALSE(c.source);
    EXPECT_FALSE(c.automatic);
  });
  EXPECT_EQ(prompts, 1);
}

TEST_F(CameraLookTest, NothingNewAsksNothing) {
  state->set_library(open_library());
  // The card has its folders but no photo. The look ends without a question, so the window must
  // stay where it is.
  state->camera_attach(card(0));
  state->join_camera_threads();
  EXPECT_EQ(stage_of("c1"), "nothing_new");
  EXPECT_EQ(prompts, 0);
}

TEST_F(CameraLookTest, UnpluggedWhileWaitingForALibraryTheLookEndsAtOnce) {
  auto storage = card(1);
  state->camera_attach(storage);
  // The look is waiting for a library on a clock that only the test moves. The detach itself has
  // to end that wait, or the join below would never return.
  state->camera_detach(storage->connection());
  state->join_camera_threads();  // no clock move was needed
  EXPECT_EQ(stage_of("c1"), "removed");
}

TEST_F(CameraLookTest, NoLibraryWithinAMinuteIsIgnored) {
  state->camera_attach(card(1));
  // The clock moves inside the loop because the look runs on its own thread: one big jump could
  // come before it has begun to wait and so count for nothing. At 2 s a round, a minute takes
  // about thirty rounds.
  ASSERT_TRUE(qor_testkit::eventually([&] {
    clock->advance(std::chrono::seconds(2));
    return stage_of("c1") == "ignored";
  }));
  state->join_camera_threads();
  EXPECT_EQ(prompts, 0);
}

TEST_F(CameraLookTest, OnlyThePhotoHomeLooks) {
  // The card holds a new photo and a library is open, so the library's role is the one thing that
  // makes this look end as ignored.
  state->set_library(open_library("viewer"));
  state->camera_attach(card(1));
  state->join_camera_threads();
  EXPECT_EQ(stage_of("c1"), "ignored");
}

// A real mount: a tmpfs in the test's own volume root, noticed by the
// watch on the hand-moved clock, looked at, and gone once unmounted.
TEST_F(CameraLookTest, ARealMountIsNoticedLookedAtAndGone) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root; the real mount is not tried";
  const auto root = dir.path() / "media" / "u";
  const auto point = root / "CARD";
  // The mount point has to exist before the mount.
  fs::create_directories(point);
  if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no tmpfs could be mounted here; the real mount is not tried";
  // Unmounts on each way out, a failed ASSERT included, so the temporary folder is not left with a
  // mount in it. MNT_DETACH works even while files are open. After the test's own unmount this
  // call just fails, and its result is not used.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{point};
  // Made after the mount: folders made earlier would be hidden beneath the tmpfs, and the card
  // would look empty.
  fs::create_directories(point / "DCIM" / "100TEST");
  qor_testkit::write_file(point / "DCIM" / "100TEST" / "IMG_0001.JPG", jpeg_like("real"));

  // findmnt agrees on what is mounted there.
  std::string listed;
  if (FILE* p = ::popen(("findmnt -J -o TARGET,SOURCE,FSTYPE " + point.native()).c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) listed.append(buf, n);
    ::pclose(p);
  }
  // Parsing without exceptions turns missing or broken output into a discarded value. It contains
  // no key, so the ASSERT fails and prints the raw text.
  const auto found = nlohmann::json::parse(listed, nullptr, false);
  ASSERT_TRUE(found.contains("filesystems")) << listed;
  EXPECT_EQ(found["filesystems"][0]["target"], point.native());
  EXPECT_EQ(found["filesystems"][0]["fstype"], "tmpfs");

  auto env = qor_media::camera_mounts::Environment::system();
  // Mounts are still read from the system, but only volumes below the test's own root count, so a
  // card that happens to be in the machine does not become c1.
  env.roots = {{root.native()}, {}};
  StateSeams seams;
  seams.camera_volumes = env;
  // The volumes are handed over when the state is made, so a new state replaces the one from
  // SetUp. The prompt was set on the old one and has to be set again.
  state = make_camera_state(std::move(seams));
  state->set_camera_prompt([this] { ++prompts; });
  // Set before the watch starts; otherwise the look would wait for a library on a clock that
  // nobody moves here.
  state->set_library(open_library());
  state->start_camera_watch();
  auto watch = state->camera_watch();
  ASSERT_TRUE(watch);
  // The first pass needs no clock move. Waiting for it gives the join below a look to wait for.
  ASSERT_TRUE(qor_testkit::eventually([&] { return watch->passes() >= 1; }));
  state->join_camera_threads();
  EXPECT_EQ(stage_of("c1"), "ask");
  EXPECT_EQ(state->with_cameras([](Hub& h) { return h.find("c1")->plan.items.size(); }), 1u);
  EXPECT_EQ(prompts, 1);

  ASSERT_EQ(::umount2(point.c_str(), MNT_DETACH), 0);
  // Read after the unmount and before the clock moves, so a higher count shows that the watch has
  // gone round again since the card went.
  const auto before = watch->passes();
  clock->advance(std::chrono::seconds(2));
  ASSERT_TRUE(qor_testkit::eventually([&] { return watch->passes() > before; }));
  EXPECT_EQ(stage_of("c1"), "removed");
}

// ---- the family record's cameras, read from a folded state made by hand
// (the shapes the rules never write are what a reader must survive).

struct Keys {
  qor_record::state::State state;
  std::uint64_t n = 0;
  void set(const std::string& key, qor_cbor::Value v) {
    qor_record::entry::OrderKey at{};
    // Each write is ordered after the one before. Tests that overwrite a key, such as a person
    // replaced by text, need the later value to stand.
    at.wall = ++n;
    state.set(key, std::move(v), at);
  }
  void source(const SourceId& s, const std::string& model, std::optional<std::string> serial,
              std::optional<qor_record::ids::PersonId> person, bool automatic = false) {
    const std::string k = "source/" + s.text() + "/";
    // Without a serial the array simply ends after the model; there is no null in its place.
    // Likewise the person key is left out when there is no person, while auto is written even when
    // false.
    qor_cbor::Array added{qor_cbor::Value(1u), qor_cbor::Value(model)};
    if (serial) added.emplace_back(*serial);
    set(k + "added", qor_cbor::Value(std::move(added)));
    if (person) set(k + "person", qor_cbor::Value(person->bytes));
    set(k + "auto", qor_cbor::Value(automatic));
  }
};

Identity seen_as(const std::string& name, std::optional<std::string> serial,
                 std::optional<std::string> cable = std::nullopt, std::string cable_serial = "") {
  Identity id;
  id.name = name;
  id.serial = std::move(serial);
  id.cable_name = std::move(cable);
  id.cable_serial = std::move(cable_serial);
  // A cable name given here counts as agreeing with the camera; learnable_names is what may turn
  // that off.
  id.cable_agrees = id.cable_name.has_value();
  return id;
}

// A strong match is a pair of name and serial that the source is known by. A weak one is only the
// source remembered for this camera, passed as the last argument.
TEST(CameraKnown, StrongWeakAndNoMatch) {
  const auto a = source_of(1), b = source_of(2), c = source_of(3);
  const auto sam = person_of(7);
  Keys k;
  k.source(a, "Canon EOS R6", "0123", sam, true);
  k.source(b, "Nikon Z6", "999", sam);
  const auto r6 = seen_as("Canon EOS R6", "0123");
  // The leading true is the source's auto key, not the strength of the match: a was written with
  // automatic on, and b below gives false.
  EXPECT_EQ(camera::known_source(k.state, r6, std::nullopt), (camera::KnownSource{true, a, sam}));
  // A remembered alias alone: a weak match, good while nothing is strong.
  const auto stranger = seen_as("Pentax K1", "5");
  EXPECT_EQ(camera::known_source(k.state, stranger, b), (camera::KnownSource{false, b, sam}));
  EXPECT_FALSE(camera::known_source(k.state, stranger, std::nullopt));
  // Both ways give an answer here, a by its pair and b by being remembered, and the pair wins.
  EXPECT_EQ(camera::known_source(k.state, r6, b), (camera::KnownSource{true, a, sam}));
  // Two strong matches: unknown, the person is asked.
  k.set("source/" + c.text() + "/alias/x",
        qor_cbor::Value(qor_cbor::Array{qor_cbor::Value("canon eos-r6"), qor_cbor::Value("0123")}));
  // Source c gets an added entry and a person so that it is a complete candidate. Its model
  // differs and has no serial, so only the alias matches, which equals a's pair once case and
  // punctuation are ignored.
  k.set("source/" + c.text() + "/added",
        qor_cbor::Value(qor_cbor::Array{qor_cbor::Value(1u), qor_cbor::Value("Other")}));
  k.set("source/" + c.text() + "/person", qor_cbor::Value(sam.bytes));
  // Both sources belong to the same person, and still neither is chosen.
  EXPECT_FALSE(camera::known_source(k.state, r6, std::nullopt));
}

// Each case breaks one key of a source that is otherwise complete, and that must be enough to rule
// the source out.
TEST(CameraKnown, BadShapesAreNeverMatched) {
  const auto a = source_of(1);
  const auto r6 = seen_as("Canon EOS R6", "0123");
  struct Case {
    std::string name;
    std::function<void(Keys&)> spoil;
  };
  const std::vector<Case> cases{
      {"removed", [&](Keys& k) { k.set("source/" + a.text() + "/removed", qor_cbor::Value(1u)); }},
      {"15-byte person",
       [&](Keys& k) {
         k.set("source/" + a.text() + "/person", qor_cbor::Value(std::vector<std::uint8_t>(15, 7)));
       }},
      {"person as text",
       [&](Keys& k) { k.set("source/" + a.text() + "/person", qor_cbor::Value("sam")); }},
      {"added not an array",
       [&](Keys& k) { k.set("source/" + a.text() + "/added", qor_cbor::Value("Canon EOS R6")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Keys k;
    k.source(a, "Canon EOS R6", "0123", person_of(7));
    // Shows that the source matches while whole, so the failure after spoiling comes from the
    // spoilt key alone.
    ASSERT_TRUE(camera::known_source(k.state, r6, std::nullopt));
    c.spoil(k);
    // The source is also passed as the remembered one, so neither the strong nor the weak way may
    // lead to it.
    EXPECT_FALSE(camera::known_source(k.state, r6, a));
  }
  // A one-element alias names nothing; the auto key of another kind is off.
  Keys k;
  k.source(a, "Other", std::nullopt, person_of(7));
  k.set("source/" + a.text() + "/alias/x",
        qor_cbor::Value(qor_cbor::Array{qor_cbor::Value("Canon EOS R6")}));
  // A number is not the boolean true, so this must not turn automatic import on; the match further
  // down gives false for it.
  k.set("source/" + a.text() + "/auto", qor_cbor::Value(1u));
  EXPECT_FALSE(camera::known_source(k.state, r6, std::nullopt));
  // With a serial beside the name the alias is a full pair, and the source is found through it
  // although its model is "Other".
  k.set("source/" + a.text() + "/alias/y",
        qor_cbor::Value(qor_cbor::Array{qor_cbor::Value("Canon EOS R6"), qor_cbor::Value("0123")}));
  EXPECT_EQ(camera::known_source(k.state, r6, std::nullopt),
            (camera::KnownSource{false, a, person_of(7)}));
  // A key of the wrong shape is passed over.
  k.set("source/nonsense/added", qor_cbor::Value(qor_cbor::Array{}));
  // "nonsense" is no source id. The reader skips that key and still finds a, instead of giving up
  // on the whole state.
  EXPECT_TRUE(camera::known_source(k.state, r6, std::nullopt));
}

TEST(CameraKnown, PersonsAndTheSharedPerson) {
  Keys k;
  EXPECT_FALSE(camera::shared_person_in(k.state));
  k.set("person/" + person_of(2).text() + "/name", qor_cbor::Value("Sam"));
  // A name that is not text counts as no name, the same as a person with no name key at all.
  k.set("person/" + person_of(3).text() + "/name", qor_cbor::Value(5u));
  // Although its value is true, this key names no valid person and is skipped. Persons 4 and 5
  // both have the key, and 4 is given even with false.
  k.set("person/notaperson/shared", qor_cbor::Value(true));
  k.set("person/" + person_of(4).text() + "/shared", qor_cbor::Value(false));
  k.set("person/" + person_of(5).text() + "/shared", qor_cbor::Value(true));
  EXPECT_EQ(camera::person_name_in(k.state, person_of(2)), "Sam");
  EXPECT_FALSE(camera::person_name_in(k.state, person_of(3)));
  EXPECT_FALSE(camera::person_name_in(k.state, person_of(9)));
  // Only the key's presence counts.
  EXPECT_EQ(camera::shared_person_in(k.state), person_of(4));
  auto a = camera::random_source_id();
  auto b = camera::random_source_id();
  // Making a random id can fail, so both are checked before they are dereferenced.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(qor_state::online::random_person_id());
}

// ---- names shared with the family, over a real family record

class CameraNamesTest : public CameraLookTest {
 protected:
  void SetUp() override {
    CameraLookTest::SetUp();
    // Set first, because added() puts this person into each entry it builds.
    person = family.person;
    // A second camera whose USB names a card reader also shows.
    family.write(family.home, {added(other, "Card Reader", "RDR1")});
    auto record = family.record_for(family.id(family.home));
    shared.emplace(std::move(record));
    state->set_node_family(camera::NodeFamily{*shared, family.home_keys});
  }
  qor_record::body::Item added(const SourceId& s, const std::string& model,
                               std::optional<std::string> serial) const {
    qor_record::body::SourceAdded a;
    a.source = s;
    a.name = model;
    a.kind = 1;
    a.model = model;
    a.serial = std::move(serial);
    a.person = person;
    a.folder = model;
    return a.item();
  }
  // Appends with the home's keys, which may name cameras. The ASSERT ends only this helper, so a
  // test still runs on after a failure.
  void add(const SourceId& s, const std::string& model, std::optional<std::string> serial) {
    auto entries = shared->append(*family.home_keys, {added(s, model, std::move(serial))}, *clock);
    ASSERT_TRUE(entries);
  }
  // Gives the pairs of name and serial a source is known by, read from the folded state, so an
  // entry its rules did not apply does not show.
  std::vector<camera::NamePair> pairs(const SourceId& s) {
    return shared->read([&](const auto& r) { return camera::known_pairs(r.state(), s); });
  }

  qor_net::testfamily::TestFamily family{{.wall_ms = 1'790'000'000'000}};
  qor_record::ids::PersonId person;
  std::optional<qor_net::shared::SharedRecord> shared;
  SourceId cam = source_of(1);
  SourceId other = source_of(2);
};

TEST_F(CameraNamesTest, APairDifferingOnlyInCaseOrPunctuationIsNotSharedAgain) {
  add(cam, "Canon EOS R6", "0123");
  // The seen pair equals the added one once case and the hyphen are ignored, so no alias is
  // written and one pair remains.
  state->share_camera_names(cam, seen_as("canon eos-r6", "0123"));
  EXPECT_EQ(pairs(cam).size(), 1u);
}

TEST_F(CameraNamesTest, AnAddedPairWithoutASerialLetsTheSeenPairBeShared) {
  add(cam, "Canon EOS R6", std::nullopt);
  // A model alone is no pair, so the source starts with none and cannot be recognised strongly.
  EXPECT_TRUE(pairs(cam).empty());
  state->share_camera_names(cam, seen_as("Canon EOS R6", "0123"));
  EXPECT_EQ(pairs(cam), (std::vector<camera::NamePair>{{"Canon EOS R6", "0123"}}));
  // And the camera is recognised by it from then on.
  EXPECT_EQ(state->camera_known(seen_as("CANON EOS R6", "0123"), std::nullopt)->source, cam);
}

TEST_F(CameraNamesTest, AReadersNamesOfAnotherCameraAreNotLearned) {
  // The reader's pair already belongs to the other source. Learned for this one too, it would make
  // two strong matches, and neither camera would be recognised through that reader.
  add(cam, "Canon EOS R6", "0123");
  const auto through_reader = seen_as("Canon EOS R6", "0123", "Card Reader", "RDR1");
  const auto learnable = state->learnable_names(cam, through_reader);
  EXPECT_FALSE(learnable.cable_agrees);
  // With cable_agrees off only the camera's own name and serial are left to share, and that pair
  // is known already.
  state->share_camera_names(cam, learnable);
  EXPECT_EQ(pairs(cam).size(), 1u);
  // A camera's own USB names are learned.
  const auto by_cable = seen_as("Canon EOS R6", "0123", "Canon EOS R6 USB", "U77");
  state->share_camera_names(cam, state->learnable_names(cam, by_cable));
  EXPECT_EQ(pairs(cam),
            (std::vector<camera::NamePair>{{"Canon EOS R6", "0123"}, {"Canon EOS R6 USB", "U77"}}));
  // Without a node nothing is read, and USB names are never learned.
  state->set_node_family(std::nullopt);
  // With no record to read, it cannot be told whether another camera has these USB names, so they
  // are held back.
  EXPECT_FALSE(state->learnable_names(cam, by_cable).cable_agrees);
  EXPECT_FALSE(state->camera_known(by_cable, std::nullopt));
  EXPECT_FALSE(state->person_name(person));
}

TEST_F(CameraNamesTest, ARefusedAppendIsLoggedAndTheLookGoesOn) {
  add(cam, "Canon EOS R6", "0123");
  // A Mirror may not name cameras: the record takes the entry, its rules
  // do not.
  state->set_node_family(camera::NodeFamily{*shared, family.mirror_keys});
  // The call reports nothing back to the look, so the test tells the refusal from the count alone:
  // the USB pair is missing.
  state->share_camera_names(cam, seen_as("Canon EOS R6", "0123", "Canon EOS R6 USB", "U77"));
  EXPECT_EQ(pairs(cam).size(), 1u);

  // A recognised camera is looked at all the same.
  state->set_library(open_library());
  // The Mirror's keys are still in place during this look, and the new photo still leads to the
  // question.
  state->camera_attach(card(1, {std::nullopt, "Canon EOS R6 USB", "U77"}));
  state->join_camera_threads();
  EXPECT_EQ(stage_of("c1"), "ask");
}

TEST_F(CameraNamesTest, TheLookRecognisesACameraByItsUsbNames) {
  add(cam, "Canon EOS R6", "0123");
  state->set_library(open_library());
  state->camera_attach(card(2, {std::nullopt, "Canon EOS R6", "0123"}));
  state->join_camera_threads();
  state->with_cameras([&](Hub& hub) {
    // This lambda returns void, as a fatal ASSERT requires; when it fails, it leaves the lambda
    // only.
    const auto& c = *hub.find("c1");
    ASSERT_TRUE(camera::is<stage::Asking>(c.stage));
    EXPECT_EQ(c.source, cam);
    EXPECT_EQ(c.person, person);
    // No auto key was ever written for this camera, so knowing its source and person is not enough
    // to import without asking, and the prompt is still counted.
    EXPECT_FALSE(c.automatic);
    EXPECT_EQ(c.plan.items.size(), 2u);
  });
  EXPECT_EQ(prompts, 1);
}

}  // namespace
}  // namespace qor_state::testing
