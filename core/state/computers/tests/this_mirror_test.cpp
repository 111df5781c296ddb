// This computer as a Mirror over a real engine state: a library in a
// temporary folder with its trash and guard files, the family record of a
// test family, and the node's parts put in place for one of its computers.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "computer_plan_fixture.hpp"
#include "engine_over.hpp"
#include "qor/library/qordir/json_file.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/roles/computer_plan/changes.hpp"
#include "qor/roles/mirror/mirrors.hpp"
#include "qor/state/computers/this_mirror.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/own_mirrors.hpp"

namespace this_mirror_test {
namespace {

namespace fs = std::filesystem;
namespace sc = qor_state::computers;
using computer_test::hash_of_picture;
using computer_test::picture;
using nlohmann::json;
using qor_api::errors::ApiError;
using qor_net::testfamily::TestFamily;
using qor_roles::computer_plan::changes::ComputerMirror;
using qor_state::EngineState;

// Runs the Mirror, guard and viewer-list operations against engine states built for different
// computers of one test family, and compares their JSON or error text. The fixture scans three
// photos into a library; each test then prepares the trash or guard file on disk, builds a state
// for the computer it wants, and calls the operation. The state and a separately made plan share
// that library, so what one writes the other reads. Copy requests and guard decisions reach the
// Mirror's loop through a wake signal, which the tests take themselves.
constexpr std::string_view kNoFamily = "no family yet: finish first start";

class ThisMirror : public computer_test::MirrorLibraryTest {
 protected:
  void SetUp() override {
    MirrorLibraryTest::SetUp();
    open();
    for (std::uint32_t i = 0; i < 3; ++i) put("Mum/p" + std::to_string(i) + ".png", picture(i));
    scan();
  }

  // An engine state over this library, with the node's parts of `as` in
  // place; without `as` no node runs, without `library` none is open.
  std::shared_ptr<EngineState> engine(std::optional<qor_record::ids::DeviceId> as,
                                      bool library = true) {
    // `f` supplies the family and `as` picks which of its computers this state speaks for, so one
    // test can ask the same question as Photo home, Mirror and Viewer over the same library.
    return qor_state::testing::engine_over(clock, dir.path() / "app", library ? lib : std::nullopt,
                                           f, as);
  }
  std::shared_ptr<EngineState> mirror() { return engine(TestFamily::id(f.mirror)); }

  // Built anew on each call over the fixture's library, apart from any engine state. Tests use it
  // to find the guard file and to fill the trash without going through the operations under test.
  ComputerMirror plan() const { return ComputerMirror::make(*lib, clock); }
  fs::path guard_file() const { return plan().guard().path(); }
  void write_guard(const std::string& text) {
    // The guard's folder may not exist yet, and writing the file does not create it.
    fs::create_directories(guard_file().parent_path());
    qor_testkit::write_file(guard_file(), text);
  }
  // The old version of Mum/p`n`.png into the trash, as a replacement does.
  void trash_old_version(std::uint32_t n) {
    // The first hash is that of the version to come, the second that of the file now on disk,
    // under which the trash lists it. Nothing new is written in its place, so afterwards the path
    // is empty.
    auto moved = plan().trash_replaced(
        {"Mum/p" + std::to_string(n) + ".png", hash_of_picture(100 + n), hash_of_picture(n)});
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    ASSERT_TRUE(*moved);
  }

  TestFamily f;
};

// Joins status, code and message, as in "403 role_not_allowed this computer is not a Mirror", so
// one comparison covers all three.
std::string error_of(const ApiError& e) {
  return std::to_string(e.status()) + " " + std::string(e.code()) + " " + std::string(e.message());
}

// Each Mirror operation, reduced to its refusal (none when it answered).
using Op = std::function<std::optional<ApiError>(const EngineState&)>;
// Drops the answer and keeps the error, which lets operations with different result types share
// the one signature of Op.
template <class R>
std::optional<ApiError> refusal(const std::expected<R, ApiError>& r) {
  if (r) return std::nullopt;
  return r.error();
}

TEST_F(ThisMirror, every_mirror_operation_answers_only_on_a_mirror) {
  const std::vector<std::pair<std::string, Op>> ops = {
      {"state", [](const EngineState& s) { return refusal(sc::this_mirror_state(s)); }},
      {"trash", [](const EngineState& s) { return refusal(sc::this_mirror_trash(s)); }},
      {"restore",
       [](const EngineState& s) {
         // An empty list is a valid request that restores nothing, so on the Mirror it answers and
         // on the others only the role or family check can refuse it.
         return refusal(sc::this_mirror_restore(s, json{{"hashes", json::array()}}));
       }},
      {"copy_now", [](const EngineState& s) { return refusal(sc::this_mirror_copy_now(s)); }},
  };
  const std::string not_a_mirror = "403 role_not_allowed this computer is not a Mirror";
  const std::string no_family = "412 precondition_failed " + std::string(kNoFamily);
  struct Case {
    std::string computer;
    std::shared_ptr<EngineState> state;
    std::string want;  // empty: answered
  };
  // A missing library and a missing node give the same 412, checked before the role; the 403 needs
  // a node that says which computer this is. Each state meets all four operations.
  const std::vector<Case> cases = {
      {"no library", engine(std::nullopt, false), no_family},
      {"no node", engine(std::nullopt), no_family},
      {"Photo home", engine(TestFamily::id(f.home)), not_a_mirror},
      {"Viewer", engine(TestFamily::id(f.viewer)), not_a_mirror},
      {"Mirror", mirror(), ""},
  };
  for (const auto& c : cases) {
    for (const auto& [name, op] : ops) {
      const auto got = op(*c.state);
      EXPECT_EQ(got ? error_of(*got) : "", c.want) << c.computer << ", " << name;
    }
  }
}

TEST_F(ThisMirror, a_tripped_guard_overrides_the_copy_state) {
  struct Case {
    std::string name;
    std::optional<std::string> guard_file;
    json want_guard;  // null: no "guard" key
  };
  // The current document version goes into the guard text, so that a case is judged by its
  // contents and not turned down for its version.
  const std::string v = std::to_string(qor_library::qordir::kDocVersion);
  // The unreadable file must count as a trip, with zero figures and no examples, since its
  // contents cannot show that copying may go on. A readable file with recent changes but no
  // "triggered" does not pause anything.
  const std::vector<Case> cases = {
      {"no guard file", std::nullopt, nullptr},
      {"an open trip",
       R"({"v":)" + v +
           R"(,"recent":[],"triggered":{"at_ms":1700000000000,"changed_files":40,"files_total":50,"examples":["Mum/a.png","Mum/b.png"]}})",
       {{"at_ms", 1'700'000'000'000ULL},
        {"changed_files", 40},
        {"files_total", 50},
        {"examples", {"Mum/a.png", "Mum/b.png"}}}},
      {"an unreadable file",
       "{not json",
       {{"at_ms", 0}, {"changed_files", 0}, {"files_total", 0}, {"examples", json::array()}}},
      {"a guard without a trip", R"({"v":)" + v + R"(,"recent":[{"at_ms":1,"n":3}]})", nullptr},
  };
  // One state serves all cases while the file changes beneath it, so the guard must be read from
  // disk at each call.
  const auto state = mirror();
  // What the last pass said, which only an open trip overrides.
  qor_state::online::own_mirrors(*state).set([](auto& live) { live.state = "up_to_date"; });
  for (const auto& c : cases) {
    // Clears the file of the case before; removing a file that is not there is no error, which the
    // first case relies on.
    fs::remove(guard_file());
    if (c.guard_file) write_guard(*c.guard_file);
    const auto got = sc::this_mirror_state(*state);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->at("role"), "mirror") << c.name;
    EXPECT_EQ(got->at("first_copy"), true) << c.name;
    EXPECT_EQ(got->at("trash_count"), 0) << c.name;
    const auto guard = sc::computer_guard_state(*state);
    ASSERT_TRUE(guard.has_value()) << c.name;
    // Without a trip the state word set above shows through, and the "guard" key is absent, not
    // null.
    if (c.want_guard.is_null()) {
      EXPECT_EQ(got->at("state"), "up_to_date") << c.name;
      EXPECT_EQ(got->at("reason"), nullptr) << c.name;
      EXPECT_FALSE(got->contains("guard")) << c.name;
      EXPECT_EQ(*guard, (json{{"triggered", false}})) << c.name;
    } else {
      EXPECT_EQ(got->at("state"), "paused_by_guard") << c.name;
      EXPECT_EQ(got->at("reason"), "mass_change") << c.name;
      EXPECT_EQ(got->at("guard"), c.want_guard) << c.name;
      // The guard's own answer holds the same four fields as the "guard" key of the Mirror's
      // state, plus "triggered".
      auto trip = c.want_guard;
      trip["triggered"] = true;
      EXPECT_EQ(*guard, trip) << c.name;
    }
  }
}

TEST_F(ThisMirror, the_guard_state_is_each_computers_own) {
  // The Mirror's guard file is no Viewer's: a Viewer reads its removal guard.
  write_guard("{not json");
  // The damaged file would read as a trip on the Mirror, so an untripped answer shows that the
  // Viewer does not look at it.
  EXPECT_EQ(sc::computer_guard_state(*engine(TestFamily::id(f.viewer))),
            (json{{"triggered", false}}));
  // No value means there is no such guard to report, unlike {"triggered": false}, which is a guard
  // at rest. A Photo home, a computer without a node and one without a library all give no value.
  EXPECT_EQ(sc::computer_guard_state(*engine(TestFamily::id(f.home))), std::nullopt);
  EXPECT_EQ(sc::computer_guard_state(*engine(std::nullopt)), std::nullopt);
  EXPECT_EQ(sc::computer_guard_state(*engine(std::nullopt, false)), std::nullopt);
}

TEST_F(ThisMirror, a_mirrors_own_guard_stays_paused_or_goes_on_and_wakes_its_loop) {
  const std::string v = std::to_string(qor_library::qordir::kDocVersion);
  write_guard(
      R"({"v":)" + v +
      R"(,"recent":[],"triggered":{"at_ms":1700000000000,"changed_files":40,"files_total":50,"examples":[]}})");
  const auto state = mirror();
  auto wake = qor_state::online::own_mirrors(*state).wake();

  // Staying paused comes first because it leaves the trip in place for the second call to clear.
  // The answer has two layers, both of which must be filled before it is read.
  const auto kept = sc::computer_guard_resolve(*state, false);
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_EQ((**kept).at("triggered"), true);
  // try_take() does not wait: it reports whether a wake is pending and uses it up. Nothing may be
  // pending here, or the loop would start a round while the copy is paused.
  EXPECT_FALSE(wake.try_take()) << "a paused copy was woken";

  const auto went_on = sc::computer_guard_resolve(*state, true);
  ASSERT_TRUE(went_on.has_value() && went_on->has_value());
  EXPECT_EQ(**went_on, (json{{"triggered", false}}));
  EXPECT_TRUE(wake.try_take()) << "the Mirror's loop was not woken to copy";
  // On a Photo home the outer layer is already empty: there is no guard to decide on.
  EXPECT_FALSE(sc::computer_guard_resolve(*engine(TestFamily::id(f.home)), true).has_value());
}

TEST_F(ThisMirror, the_trash_lists_every_entry_and_restores_only_well_formed_hashes) {
  trash_old_version(1);
  const auto state = mirror();
  const auto trash = sc::this_mirror_trash(*state);
  ASSERT_TRUE(trash.has_value()) << error_of(trash.error());
  // A null cursor says the list is complete, with no further page to ask for.
  EXPECT_EQ(trash->at("next_cursor"), nullptr);
  ASSERT_EQ(trash->at("items").size(), 1U);
  const auto& item = trash->at("items")[0];
  EXPECT_EQ(item.at("hash"), hash_of_picture(1).text());
  EXPECT_EQ(item.at("path"), "Mum/p1.png");
  EXPECT_EQ(item.at("why"), "replaced_by_new_version");
  EXPECT_EQ(item.at("size_bytes"), picture(1).size());
  EXPECT_TRUE(item.at("moved_ms").is_number());
  EXPECT_TRUE(item.at("delete_after_ms").is_number());
  EXPECT_EQ(sc::this_mirror_state(*state)->at("trash_count"), 1);

  const std::string good = hash_of_picture(1).text();
  const std::string unknown = hash_of_picture(77).text();
  // Covers a body that is no object, a value that is no list, and entries that are no hash: a
  // number, one character short, one too many, a character outside hex. Two lists put a good hash
  // before a bad entry; the last body lacks the key "hashes".
  for (const json& body : {
           json::array(),
           json{{"hashes", 5}},
           json{{"hashes", good}},
           json{{"hashes", json::object()}},
           json{{"hashes", {5}}},
           json{{"hashes", {good.substr(1)}}},
           json{{"hashes", {good + "0"}}},
           json{{"hashes", {"z" + good.substr(1)}}},
           json{{"hashes", {good, nullptr}}},
           json{{"hashes", {good, 7}}},
           json{{"photos", {good}}},
       }) {
    const auto got = sc::this_mirror_restore(*state, body);
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_EQ(error_of(got.error()), "422 validation_failed hashes") << body;
  }
  // Because of the lists that start with the good hash, this also shows that the whole list is
  // checked before the first file moves.
  EXPECT_EQ(sc::this_mirror_trash(*state)->at("items").size(), 1U) << "nothing was restored";
  EXPECT_FALSE(fs::exists(library / "Mum/p1.png"));

  // An empty list is well formed and gets an answer with two empty lists, not the 422 above.
  EXPECT_EQ(sc::this_mirror_restore(*state, json{{"hashes", json::array()}}),
            (json{{"restored", json::array()}, {"not_found", json::array()}}));
  // An unknown but well-formed hash lands in not_found and does not stop the good one after it.
  // The extra braces around "hash" and "path" make a list with one object; without them it would
  // be a bare object.
  EXPECT_EQ(
      sc::this_mirror_restore(*state, json{{"hashes", {unknown, good}}}),
      (json{{"restored", {{{"hash", good}, {"path", "Mum/p1.png"}}}}, {"not_found", {unknown}}}));
  EXPECT_EQ(qor_testkit::read_file(library / "Mum/p1.png"), picture(1));
  EXPECT_TRUE(sc::this_mirror_trash(*state)->at("items").empty());
}

TEST_F(ThisMirror, a_failing_restore_answers_500_with_the_drive_engines_text) {
  trash_old_version(2);
  // The day's trash.json is damaged and the name it would be put aside
  // under is taken: the trash cannot be read.
  std::optional<fs::path> day;
  // The day folder is found by its trash.json instead of by a name built here, so the test does
  // not depend on how such folders are named.
  for (const auto& e : fs::directory_iterator(library / ".qor/trash"))
    if (fs::exists(e.path() / "trash.json")) day = e.path();
  ASSERT_TRUE(day.has_value());
  qor_testkit::write_file(*day / "trash.json", "{damaged");
  // The name ends in the clock's present time, so the clock must not move between this line and
  // the restore, or the name put aside would be free and the restore could succeed.
  qor_testkit::write_file(*day / ("trash.json.unreadable-" + std::to_string(clock->wall_ms())),
                          "taken");

  const auto got =
      sc::this_mirror_restore(*mirror(), json{{"hashes", {hash_of_picture(2).text()}}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().status(), 500);
  EXPECT_EQ(got.error().code(), "internal");
  // The expected text comes from the same restore made directly through the plan, not from a
  // literal. It can be asked second because the failed attempt left the damage in place.
  auto restore = plan().restore(std::vector{hash_of_picture(2)});
  ASSERT_FALSE(restore.has_value());
  EXPECT_EQ(got.error().message(), restore.error().message());
  EXPECT_FALSE(fs::exists(library / "Mum/p2.png"));
}

TEST_F(ThisMirror, copy_nows_before_the_loop_waits_count_as_one_wake) {
  const auto state = mirror();
  // The requests are made before anyone holds the wake handle, so a wake must be kept until the
  // loop comes to take it. Three requests leave one wake: the first take succeeds and the second
  // finds nothing.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sc::this_mirror_copy_now(*state).has_value());
  auto wake = qor_state::online::own_mirrors(*state).wake();
  EXPECT_TRUE(wake.try_take());
  EXPECT_FALSE(wake.try_take()) << "a second round would follow";
}

TEST_F(ThisMirror, viewers_are_listed_on_every_computer_but_never_the_viewer_itself) {
  const auto viewer = TestFamily::id(f.viewer);
  // With no name known, the list falls back to "device" and the short id. Contact that was never
  // made shows as null and "unknown", not as false, which would claim the Viewer is off.
  const json unknown_viewer = {{"id", viewer.text()},
                               {"kind", "computer"},
                               {"name", "device " + viewer.short_text()},
                               {"role", "viewer"},
                               {"online", nullptr},
                               {"state", "unknown"},
                               {"last_seen_ms", nullptr},
                               {"off_since_ms", nullptr}};
  EXPECT_EQ(sc::viewers_list(*mirror()), (json{{"items", {unknown_viewer}}}));
  EXPECT_EQ(sc::viewers_list(*engine(TestFamily::id(f.home))), (json{{"items", {unknown_viewer}}}));
  // Seen from the Viewer the list is empty, as the family's only Viewer is the computer itself;
  // that is an answer, while a computer without a node gets the 412 below.
  EXPECT_EQ(sc::viewers_list(*engine(viewer)), (json{{"items", json::array()}}));
  const auto no_node = sc::viewers_list(*engine(std::nullopt));
  ASSERT_FALSE(no_node.has_value());
  EXPECT_EQ(error_of(no_node.error()), "412 precondition_failed " + std::string(kNoFamily));
}

TEST_F(ThisMirror, a_viewer_item_says_what_is_known_of_its_contact) {
  const auto id = TestFamily::id(f.viewer);
  // Sets the two fields that vary between the cases and leaves the rest of the view at its
  // defaults.
  const auto view = [](std::optional<bool> online, std::optional<std::uint64_t> off_since) {
    qor_roles::mirror::SeenView v;
    v.online = online;
    v.off_since_ms = off_since;
    return v;
  };
  struct Case {
    std::optional<std::string> name;
    qor_roles::mirror::SeenView view;
    std::optional<std::uint64_t> last_seen;
    json want;  // name, online, state, last_seen_ms, off_since_ms
  };
  // The state word follows `online` alone: true gives "online", false "stopped", unset "unknown".
  // The last case has an off time of 700 and is still "unknown", with both times passed through. A
  // missing name and an empty one both come out as "", so the "device" fallback is not made here.
  const std::vector<Case> cases = {
      {std::nullopt,
       view(std::nullopt, std::nullopt),
       std::nullopt,
       {"", nullptr, "unknown", nullptr, nullptr}},
      {"Den", view(true, std::nullopt), 900, {"Den", true, "online", 900, nullptr}},
      {"Den", view(false, 700), 600, {"Den", false, "stopped", 600, 700}},
      {"", view(std::nullopt, 700), 600, {"", nullptr, "unknown", 600, 700}},
  };
  for (const auto& c : cases) {
    const auto got = sc::viewer_item(id, c.name, c.view, c.last_seen);
    const json seen = {got.at("name"), got.at("online"), got.at("state"), got.at("last_seen_ms"),
                       got.at("off_since_ms")};
    EXPECT_EQ(seen, c.want) << c.want;
    EXPECT_EQ(got.at("id"), id.text());
    EXPECT_EQ(got.at("kind"), "computer");
    EXPECT_EQ(got.at("role"), "viewer");
    // Five keys are compared through `seen` and three one by one; the count makes a key added to
    // the item fail here until the test covers it.
    EXPECT_EQ(got.size(), 8U);
  }
}

}  // namespace
}  // namespace this_mirror_test
