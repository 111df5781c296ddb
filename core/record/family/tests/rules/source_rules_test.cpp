/*
 * Checks the rules that add, update and remove a source by comparing the text of each outcome and
 * the state keys written. A table case goes through run(), which builds a new family, lets the
 * case prepare it, applies one body as one author and compares the result. The tables depend on
 * the order of checks inside a rule, since a body with two faults has to report the one checked
 * first. Updates and removals need the camera in the state, so their setups call add_camera()
 * first. The tests after the tables read single keys to see what an accepted entry leaves behind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qor/record/family/rules/sources.hpp"
#include "qor/record/formats/body.hpp"
#include "rule_bench.hpp"

namespace qor_record::rules::testing {
namespace source_rules_test {
namespace {

using other::alias_key;
using other::source_key;
using other::SourceAdded;
using other::SourceRemoved;
using other::SourceUpdated;

// The bytes differ from one id to the next, so a value stored for the wrong device or person can't
// compare equal by chance.
const DeviceId kHome = device(0x10);
const DeviceId kMirrorDevice = device(0x11);
const DeviceId kViewerDevice = device(0x12);
const DeviceId kPhoneDevice = device(0x13);
const DeviceId kRoot = device(0x14);
const PersonId kAnna = person(0xA1);
const PersonId kBen = person(0xB1);
const PersonId kNobody = person(0xC1);
const SourceId kCamera = source(0x5A);

// Registers the root, four member devices and two persons. kRoot is given as root but not as a
// member, which the "root key alone" cases rely on, and kNobody stays out, so naming that person
// yields "person not added". kBen is added without a device, so he can become an owner but is no
// author here.
RuleBench family() {
  RuleBench b;
  b.root(kRoot);
  b.member(kHome, kPhotoHome);
  b.member(kMirrorDevice, kMirror);
  b.member(kViewerDevice, kViewer);
  b.member(kPhoneDevice, kPhone, kAnna);
  b.person_added(kAnna);
  b.person_added(kBen);
  return b;
}

// Returns a new body on each call, so a test may change its copy freely. Every field set here
// passes the rule as it stands, so a case that alters one field is refused for that field alone.
// The serial is a text, and its leading zero has to survive into the stored value.
body::SourceAdded camera() {
  return {.source = kCamera,
          .name = "Anna's camera",
          .kind = 1,
          .model = "EOS R5",
          .serial = "0123",
          .person = kAnna,
          .folder = "Canon",
          .automatic = true,
          .make = "Canon"};
}

// One table row. The body is built together with the table, before setup runs, so it can't depend
// on what setup writes. The field what is only a view, so it has to point at text that outlives
// the table, as string literals do.
struct Case {
  std::string_view what;
  std::function<void(RuleBench&)> setup;
  DeviceId author;
  Map body;
  std::string expected;
};

// The type number has to fit the rule it is passed with: 70 goes with SourceAdded, 71 with
// SourceUpdated and 72 with SourceRemoved.
void run(const fold::TypeRule& rule, std::uint64_t type, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new bench for each case keeps the rows independent. With a shared one, the first accepted
    // add would turn the later adds into "source added before".
    RuleBench b = family();
    c.setup(b);
    EXPECT_EQ(show(b.apply(rule, c.author, c.body, type)), c.expected);
  }
}

// For cases that start from the plain family, with no source in it.
const auto kNone = [](RuleBench&) {};

// ASSERT_EQ needs a function that returns void, and on failure it leaves only this helper. The
// calling test goes on, so a failed add shows up here first and then in the checks that needed the
// camera.
void add_camera(RuleBench& b) {
  ASSERT_EQ(show(b.apply(SourceAdded{}, kHome, camera().body(), 70)), "applied");
}

// The body of an update of the camera.
Map update(const std::function<void(body::SourceUpdated&)>& change) {
  body::SourceUpdated u;
  // The source is always set, and fields that change() leaves alone don't reach the body. That is
  // why a rename from a Viewer is applied, although an update that also carried the auto flag
  // would be refused.
  u.source = kCamera;
  change(u);
  return u.body();
}

// The order is author, form of the body, lengths, then state. A Mirror sending an empty body gets
// "not allowed" and not "body key 0 (source) missing", and a name of 101 characters is reported
// even when the source was added before.
TEST(SourceAddedRule, RefusalsInCheckOrder) {
  // Changes typed fields, which is enough for bad lengths and unknown persons. Wrong types need
  // raw() below, because the typed body can't hold them.
  const auto with = [](std::function<void(body::SourceAdded&)> change) {
    body::SourceAdded s = camera();
    change(s);
    return s.body();
  };
  const auto raw = [](std::uint64_t key, Value v) {
    Map m = camera().body();
    // The insert has to replace what is already under the key. camera() fills kind, serial and
    // make, and the cases expect the new value to be the one judged.
    m.insert(Value(key), std::move(v));
    return m;
  };
  const std::vector<Case> cases = {
      {"from the Photo home", kNone, kHome, camera().body(), "applied"},
      {"from a Mirror", kNone, kMirrorDevice, camera().body(), "not allowed"},
      {"from a Viewer", kNone, kViewerDevice, camera().body(), "not allowed"},
      {"from the root key alone", kNone, kRoot, camera().body(), "not allowed"},
      {"from a removed Photo home", [](RuleBench& b) { b.removed(kHome, 1, 3, false); }, kHome,
       camera().body(), "not allowed"},
      {"a Mirror with a bad body", kNone, kMirrorDevice, Map{}, "not allowed"},
      {"no source", kNone, kHome, Map{}, "body key 0 (source) missing"},
      {"kind as text", kNone, kHome, raw(2, Value("camera")),
       "body key 2 (kind) has the wrong type"},
      {"serial as a number", kNone, kHome, raw(4, Value(12)),
       "body key 4 (serial) has the wrong type"},
      {"no auto flag", kNone, kHome,
       [] {
         Map m = camera().body();
         // The flag is required, so a body without it is refused. A bad make under key 8, in
         // contrast, does not stop the add.
         m.remove(Value(7));
         return m;
       }(),
       "body key 7 (auto) missing"},
      {"a make holding a line feed", kNone, kHome, raw(8, Value("Can\non")), "applied"},
      {"a make that is a number", kNone, kHome, raw(8, Value(5)), "applied"},
      {"name of 101 characters", kNone, kHome, with([](auto& s) { s.name = letters(101); }),
       "name: 101 characters, allowed 1 to 100"},
      {"model of 101 characters", kNone, kHome, with([](auto& s) { s.model = letters(101); }),
       "model: 101 characters, allowed 1 to 100"},
      {"empty folder", kNone, kHome, with([](auto& s) { s.folder = ""; }),
       "folder: 0 characters, allowed 1 to 100"},
      {"serial of 101 characters", kNone, kHome, with([](auto& s) { s.serial = letters(101); }),
       "serial: 101 characters, allowed 1 to 100"},
      {"lengths before the state", add_camera, kHome, with([](auto& s) { s.name = letters(101); }),
       "name: 101 characters, allowed 1 to 100"},
      {"added before", add_camera, kHome, camera().body(), "source added before"},
      {"added before and removed since",
       [](RuleBench& b) {
         // Removal does not free the id: after an add and a remove, the same source still can't be
         // added again.
         add_camera(b);
         ASSERT_EQ(show(b.apply(SourceRemoved{}, kHome, Map{}.with(0, kCamera.to_value()), 72)),
                   "applied");
       },
       kHome, camera().body(), "source added before"},
      {"a person never added", kNone, kHome, with([](auto& s) { s.person = kNobody; }),
       "person not added"},
  };
  run(SourceAdded{}, 70, cases);
}

TEST(SourceAddedRule, WritesTheSourceAndItsOwnersFolder) {
  RuleBench b = family();
  add_camera(b);
  // last_entry is set only once an entry has been applied, so add_camera() has to come first. Its
  // order key is the value expected under the folder's "since".
  const entry::Entry& e = *b.last_entry;
  // Kind, model and serial share one array in that order, while name, person, auto and make have a
  // key each, which lets an update replace one of them alone.
  EXPECT_EQ(*b.value(source_key(kCamera, "added")),
            Value(Array{Value(1), Value("EOS R5"), Value("0123")}));
  EXPECT_EQ(*b.value(source_key(kCamera, "name")), Value("Anna's camera"));
  EXPECT_EQ(*b.value(source_key(kCamera, "person")), Value(kAnna.bytes));
  EXPECT_EQ(*b.value(source_key(kCamera, "auto")), Value(true));
  EXPECT_EQ(*b.value(source_key(kCamera, "make")), Value("Canon"));
  EXPECT_EQ(*b.value(state::keys::folder(kAnna, kCamera.text(), "since")),
            e.order_key().to_value());
  EXPECT_EQ(*b.value(state::keys::folder(kAnna, kCamera.text(), "name")), Value("Canon"));

  // Without a serial, "added" has two items; a bad make is left out.
  RuleBench c = family();
  body::SourceAdded s = camera();
  s.serial.reset();
  Map m = s.body();
  // Goes in through the map, over the good make that camera() supplied. The entry is still
  // applied, and only this key is left unwritten.
  m.insert(Value(8), Value("Can\non"));
  ASSERT_EQ(show(c.apply(SourceAdded{}, kHome, m, 70)), "applied");
  EXPECT_EQ(*c.value(source_key(kCamera, "added")), Value(Array{Value(1), Value("EOS R5")}));
  EXPECT_FALSE(c.state.contains(source_key(kCamera, "make")));
}

// What an author may change depends on the fields: a Mirror or Viewer may send a name, but the
// auto flag, the owner and an alias are refused from the ones tried here. The state is checked
// before the lengths, the reverse of the add rule, so a name of 101 characters for an unknown
// source reports the source.
TEST(SourceUpdatedRule, RefusalsInCheckOrder) {
  const Map rename = update([](auto& u) { u.name = "Old camera"; });
  // The lambda is called on the spot, so alias5 is a finished Map. It is built by hand because the
  // typed alias is a pair and can't hold a single item.
  const Map alias5 = [](Value v) {
    return Map{}.with(0, kCamera.to_value()).with(5, std::move(v));
  }(Value(Array{Value("EOS R5")}));
  const std::vector<Case> cases = {
      {"a name from the Photo home", add_camera, kHome, rename, "applied"},
      {"a name from a Mirror", add_camera, kMirrorDevice, rename, "applied"},
      {"a name from a Viewer", add_camera, kViewerDevice, rename, "applied"},
      {"a folder from a Viewer", add_camera, kViewerDevice,
       update([](auto& u) { u.folder = "Cam"; }), "applied"},
      {"from a phone", add_camera, kPhoneDevice, rename, "not allowed"},
      {"from the root key alone", add_camera, kRoot, rename, "not allowed"},
      {"no source", add_camera, kHome, Map{}.with(1, "x"), "body key 0 (source) missing"},
      {"name as a number", add_camera, kHome, Map{}.with(0, kCamera.to_value()).with(1, 3),
       "body key 1 (name) has the wrong type"},
      {"auto as a number", add_camera, kHome, Map{}.with(0, kCamera.to_value()).with(4, 1),
       "body key 4 (auto) has the wrong type"},
      {"alias as a text", add_camera, kHome, Map{}.with(0, kCamera.to_value()).with(5, "x"),
       "body key 5 (alias) has the wrong type"},
      {"alias of one item", add_camera, kHome, alias5,
       "body key 5 (alias): expected [model, serial] as two texts"},
      {"alias of two numbers", add_camera, kHome,
       Map{}.with(0, kCamera.to_value()).with(5, Value(Array{Value(1), Value(2)})),
       "body key 5 (alias): expected [model, serial] as two texts"},
      {"alias empty", add_camera, kHome, Map{}.with(0, kCamera.to_value()).with(5, Value(Array{})),
       "body key 5 (alias): 0 items, allowed 1 to 1000"},
      {"only the source", add_camera, kHome, Map{}.with(0, kCamera.to_value()),
       "nothing to update"},
      {"an auto flag from a Viewer", add_camera, kViewerDevice,
       update([](auto& u) { u.automatic = false; }), "not allowed"},
      {"an owner from a Mirror", add_camera, kMirrorDevice,
       update([](auto& u) { u.person = kBen; }), "not allowed"},
      {"an alias from a Mirror", add_camera, kMirrorDevice, update([](auto& u) {
         u.alias = std::pair<std::string, std::string>{"R5", "1"};
       }),
       "not allowed"},
      {"a source never added", kNone, kHome, rename, "source not added, or removed"},
      {"a removed source",
       [](RuleBench& b) {
         add_camera(b);
         // Writes the marker directly instead of applying a removal, so this case depends on the
         // key alone and not on the removal rule.
         b.set(source_key(kCamera, "removed"), Value(true));
       },
       kHome, rename, "source not added, or removed"},
      {"an owner never added", add_camera, kHome, update([](auto& u) { u.person = kNobody; }),
       "person not added"},
      {"a name of 101 characters", add_camera, kHome,
       update([](auto& u) { u.name = letters(101); }), "name: 101 characters, allowed 1 to 100"},
      {"state before lengths", kNone, kHome, update([](auto& u) { u.name = letters(101); }),
       "source not added, or removed"},
      {"an alias serial of 101 characters", add_camera, kHome, update([](auto& u) {
         u.alias = std::pair<std::string, std::string>{"R5", letters(101)};
       }),
       "alias serial: 101 characters, allowed 1 to 100"},
      {"an alias model of spaces", add_camera, kHome,
       Map{}.with(0, kCamera.to_value()).with(5, Value(Array{Value("  "), Value("1")})),
       "alias model: 0 characters, allowed 1 to 100"},
      {"an owner that does not read",
       [](RuleBench& b) {
         add_camera(b);
         // A text replaces the person's bytes. The rename doesn't touch the owner, yet it is
         // refused, so the stored owner has to be readable for any such update.
         b.set(source_key(kCamera, "person"), Value("anna"));
       },
       kHome, rename, "source owner unreadable"},
  };
  run(SourceUpdated{}, 71, cases);
}

// Follows one source from Anna to Ben, back to Anna and to Ben again. Each person has a folder of
// their own for the source, so the steps build on each other and can't be reordered.
TEST(SourceUpdatedRule, OwnerChangesCarryTheFolderName) {
  RuleBench b = family();
  add_camera(b);
  // Copied before any update, so the value can be compared after ownership has gone to Ben and
  // come back.
  const Value anna_since = *b.value(state::keys::folder(kAnna, kCamera.text(), "since"));
  const std::string ben_folder = state::keys::folder(kBen, kCamera.text(), "name");
  const std::string anna_folder = state::keys::folder(kAnna, kCamera.text(), "name");

  // To Ben without a folder: Ben gets Anna's folder name; Anna keeps hers.
  ASSERT_EQ(show(b.apply(SourceUpdated{}, kHome,
                         update([](body::SourceUpdated& u) { u.person = kBen; }), 71)),
            "applied");
  EXPECT_EQ(*b.value(source_key(kCamera, "person")), Value(kBen.bytes));
  EXPECT_EQ(*b.value(ben_folder), Value("Canon"));
  // Ben's folder dates from the entry that made him owner, not from the one that added the source.
  EXPECT_EQ(*b.value(state::keys::folder(kBen, kCamera.text(), "since")),
            b.last_entry->order_key().to_value());
  EXPECT_EQ(*b.value(anna_folder), Value("Canon"));

  // A folder alone renames the current owner's folder.
  ASSERT_EQ(show(b.apply(SourceUpdated{}, kViewerDevice,
                         update([](body::SourceUpdated& u) { u.folder = "Ben's Canon"; }), 71)),
            "applied");
  EXPECT_EQ(*b.value(ben_folder), Value("Ben's Canon"));
  EXPECT_EQ(*b.value(anna_folder), Value("Canon"));

  // Back to Anna: her folder name and "since" stay as they were.
  ASSERT_EQ(show(b.apply(SourceUpdated{}, kHome,
                         update([](body::SourceUpdated& u) { u.person = kAnna; }), 71)),
            "applied");
  EXPECT_EQ(*b.value(anna_folder), Value("Canon"));
  EXPECT_EQ(*b.value(state::keys::folder(kAnna, kCamera.text(), "since")), anna_since);

  // A new owner with a folder: the folder goes to the new owner.
  ASSERT_EQ(show(b.apply(SourceUpdated{}, kHome, update([](body::SourceUpdated& u) {
                           // Ben already has the folder "Ben's Canon" from the step before. An
                           // owner change alone would keep an existing name, as it did for Anna,
                           // but a folder in the same body replaces it.
                           u.person = kBen;
                           u.folder = "Mine";
                         }),
                         71)),
            "applied");
  EXPECT_EQ(*b.value(ben_folder), Value("Mine"));
  EXPECT_EQ(*b.value(anna_folder), Value("Canon"));
}

// One body may carry several changes, and all three have to be written.
TEST(SourceUpdatedRule, AliasNameAutoAndAliasKey) {
  RuleBench b = family();
  add_camera(b);
  ASSERT_EQ(show(b.apply(SourceUpdated{}, kHome, update([](body::SourceUpdated& u) {
                           u.name = "Travel camera";
                           u.automatic = false;
                           u.alias = std::pair<std::string, std::string>{"EOS R-5 ", "Ab 12"};
                         }),
                         71)),
            "applied");
  EXPECT_EQ(*b.value(source_key(kCamera, "name")), Value("Travel camera"));
  EXPECT_EQ(*b.value(source_key(kCamera, "auto")), Value(false));
  // The key is folded while the value keeps the spelling. "EOS R-5 " loses its spaces and hyphen
  // and is lower-cased to "eosr5", and "Ab 12" becomes "ab12". The stored model is only trimmed at
  // the end, to "EOS R-5".
  EXPECT_EQ(*b.value(source_key(kCamera, "alias/eosr5|ab12")),
            Value(Array{Value("EOS R-5"), Value("Ab 12")}));

  EXPECT_EQ(alias_key("EOS R-5", "ÄB 12"), "eosr5|äb12");
  // NFC first (the ring joins the A), then the full lower-case mapping: the
  // capital I with a dot becomes i and a combining dot, which is no letter.
  EXPECT_EQ(alias_key("A\u030A", "\u0130x"), "\u00E5|ix");
  // Numbers outside ASCII are kept as well: the Roman twelve is lower-cased, the half and the
  // Arabic-Indic digit stay as they are, and only the hyphen is dropped.
  EXPECT_EQ(alias_key("Ⅻ-½", "٣"), "ⅻ½|٣");
  // The separator is there even with nothing on either side. The function sets no limits itself;
  // the rule refuses an empty alias model before it is stored.
  EXPECT_EQ(alias_key("", ""), "|");
}

TEST(SourceRemovedRule, RefusalsInCheckOrder) {
  // A removal needs only the source under key 0. The lambda below captures this map by reference,
  // which holds because run() is called while it is still in scope.
  const Map remove = Map{}.with(0, kCamera.to_value());
  const std::vector<Case> cases = {
      {"from the Photo home", add_camera, kHome, remove, "applied"},
      {"from a Mirror", add_camera, kMirrorDevice, remove, "not allowed"},
      {"no source", add_camera, kHome, Map{}, "body key 0 (source) missing"},
      {"a source never added", kNone, kHome, remove, "source not added"},
      {"a source removed already",
       [&](RuleBench& b) {
         add_camera(b);
         ASSERT_EQ(show(b.apply(SourceRemoved{}, kHome, remove, 72)), "applied");
       },
       kHome, remove, "source removed already"},
  };
  run(SourceRemoved{}, 72, cases);

  RuleBench b = family();
  add_camera(b);
  // Counted after the add, so the difference shows the removal alone: it leaves one key more, the
  // "removed" marker, and does not clear out the source's other keys.
  const std::size_t keys = b.state.size();
  ASSERT_EQ(show(b.apply(SourceRemoved{}, kHome, remove, 72)), "applied");
  EXPECT_EQ(b.state.size(), keys + 1);
  EXPECT_EQ(*b.value(source_key(kCamera, "removed")), Value(true));
}

}  // namespace
}  // namespace source_rules_test
}  // namespace qor_record::rules::testing
