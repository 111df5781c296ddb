// A family continued from its folder with the recovery words: a Photo home
// made on one engine state, its folder copied as `cp -a` copies it, and a
// second engine state on other keys restoring from the copy. The entries
// the root key signs are read back by an outside CBOR and Ed25519.
#include <gtest/gtest.h>

#include "make_family_fixture.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/roles/usb_runs/usb_mirrors.hpp"
#include "qor/state/engine/restore.hpp"
#include "qor/testkit/command.hpp"
#include "root_entries.hpp"
#include "write_code.hpp"

namespace qor_state::testing {
namespace {

using qor_record::ids::DeviceId;
using qor_state::online::RemovalReason;

using qor_testkit::to_hex;

class RestoreTest : public MakeFamilyTest {
 protected:
  void SetUp() override {
    MakeFamilyTest::SetUp();
    make_state();
    no_drives(*state);
    // The family made with the keys the key store keeps for this computer,
    // so that a later engine on the same keys folder is the same device.
    auto loaded = rt.block_on(qor_state::online::load_device(state));
    ASSERT_TRUE(loaded && *loaded);
    keys_of_this_computer = (*loaded)->device.keys;
    auto made = create();
    ASSERT_TRUE(made) << made.error().body();
    family_text = (*made)["family_id"];
    home_record = state->record();
    ASSERT_TRUE(home_record);
    home = a_record().read([](const auto& r) { return r.identity().me; });
    home_seq =
        a_record().read([&](const auto& r) { return qor_net::family::highest_seq(r, home); });
    // The Photo home is gone: its node stops, its folder stays.
    if (auto old = state->take_node()) {
      (void)rt.block_on(old->node.shutdown_within(std::chrono::seconds(10)));
    }
  }
  void TearDown() override {
    for (auto& s : others) {
      if (auto old = s->take_node()) {
        (void)rt.block_on(old->node.shutdown_within(std::chrono::seconds(10)));
      }
    }
    MakeFamilyTest::TearDown();
  }

  static void no_drives(EngineState& s) {
    s.usb_mirrors().set_read_source(qor_roles::usb_runs::ReadExplicit{
        [] { return std::vector<qor_roles::usb_runs::MountInfo>{}; }});
  }
  // The Photo home's record, kept past its node's stop.
  SharedRecord a_record() const { return *home_record; }

  // Another computer, its keys in a keys folder of its own under `name`.
  std::shared_ptr<EngineState> computer(const std::string& name) {
    EngineStateConfig c;
    c.clock = clock;
    c.app_version = "1.2.3";
    c.computer_name = "Study";
    c.app_data = dir.path() / name / "app";
    c.keys_folder = dir.path() / name / "app" / "keys";
    c.events = bus;
    c.node.bind_ipv4 = 0x7f000001;
    c.node.port = 0;
    c.node.further_ports = 0;
    c.node.node_switch = false;
    auto s = EngineState::create(std::move(c));
    s->online().set_parts(qor_state::online::online_parts());
    no_drives(*s);
    others.push_back(s);
    return s;
  }
  // The Photo home's folder as `cp -a` copies it.
  fs::path copy_of_photos(const std::string& name) {
    const fs::path to = dir.path() / name / "Photos";
    fs::create_directories(to.parent_path());
    const auto copied =
        qor_testkit::run_command("cp -a '" + photos.string() + "' '" + to.string() + "'");
    EXPECT_EQ(copied.status, 0) << copied.err;
    return to;
  }
  std::expected<nlohmann::json, ApiError> restore(const std::shared_ptr<EngineState>& on,
                                                  const fs::path& folder, RemovalReason reason,
                                                  const RecoverySecret& words) {
    auto copy = RecoverySecret::from_bytes(words.bytes());
    return await(qor_state::online::restore(on, folder, family_text, reason, std::move(*copy)));
  }
  std::string family_text;
  std::optional<SharedRecord> home_record;
  DeviceId home;
  std::uint64_t home_seq = 0;
  std::vector<std::shared_ptr<EngineState>> others;
};

TEST_F(RestoreTest, TheFolderOfAGonePhotoHomeGoesOnHereWithTheWords) {
  if (!outside_reader()) GTEST_SKIP() << "python3-nacl or python3-cbor2 missing";
  // The Photo home never said its words were written down.
  EXPECT_EQ(settings_mark(), "pending");
  struct Case {
    RemovalReason reason;
    std::uint64_t code;
  };
  for (const Case c :
       {Case{RemovalReason::lost_or_stolen, 2}, Case{RemovalReason::sold_or_replaced, 1}}) {
    SCOPED_TRACE(c.code);
    const std::string name = "new-" + std::to_string(c.code);
    const fs::path folder = copy_of_photos(name);
    auto here = computer(name);
    auto answer = restore(here, folder, c.reason, *secret);
    ASSERT_TRUE(answer) << answer.error().body();
    const auto record = *here->record();
    const DeviceId me = record.read([](const auto& r) { return r.identity().me; });
    ASSERT_NE(me, home);
    EXPECT_EQ(*answer, (nlohmann::json{{"family_id", family_text},
                                       {"device_id", me.text()},
                                       {"removed_devices", {home.text()}}}));

    // The old Photo home removed by the root, cut after its last entry;
    // this computer the Photo home now.
    record.read([&](const qor_record::record::FamilyRecord& r) {
      EXPECT_EQ(r.state().removal(home), (qor_record::state::Removal{c.code, home_seq, true}));
      EXPECT_EQ(qor_net::family::member_role(r, me), qor_record::state::Role::photo_home);
    });
    const auto entries = root_entries(record, secret->family_root_key().public_key(), dir.path());
    const std::vector<std::string> wanted{"added " + to_hex(me.bytes) + " role=1 platform=5",
                                          "removed " + to_hex(home.bytes) +
                                              " reason=" + std::to_string(c.code) +
                                              " cut=" + std::to_string(home_seq)};
    for (const auto& line : wanted) {
      EXPECT_NE(std::find(entries.begin(), entries.end(), line), entries.end())
          << line << " not among\n"
          << ::testing::PrintToString(entries);
    }

    // The words were typed, so they are kept as saved; the family lives
    // here: its step, its node, its family.json.
    const auto paths = qor_library::qordir::QorPaths(folder);
    EXPECT_EQ(read_json(paths.settings_json)["recovery_words"], "saved");
    EXPECT_EQ(here->step(), Step::done);
    EXPECT_EQ(recovery_words_word(here->recovery_key_state().value_or(kWordsNone)), "saved");
    EXPECT_TRUE(here->installed_node());
    EXPECT_EQ(read_json(paths.root / "family.json")["family"], family_text);
  }
}

TEST_F(RestoreTest, AComputerThatIsAMemberAppendsOnlyTheRemovals) {
  // This computer's own keys, a member already: with no other Photo home
  // nothing is appended.
  const fs::path alone = copy_of_photos("alone");
  const auto summary = [](const SharedRecord& r) {
    return r.read([](const qor_record::record::FamilyRecord& f) { return f.summary(); });
  };
  const auto before = summary(a_record());

  // A second Photo home joins; a copy made after that has one to remove.
  const auto attic = qor_net::testfamily::device_keys(0x61);
  const auto root = secret->family_root_key();
  const auto [family, issued] = a_record().read([&](const qor_record::record::FamilyRecord& r) {
    return std::pair{r.identity().family,
                     qor_state::online::certificate_issue_time(r, clock->wall_ms())};
  });
  auto cert = qor_state::online::restored_cert(*attic, root, family, issued);
  ASSERT_TRUE(cert);
  qor_record::body::DeviceAdded added;
  added.device = attic->device_id();
  added.xkey = attic->x25519_public();
  added.role = 1;
  added.name = "Attic";
  added.permissions = qor_record::body::member_permissions();
  added.platform = 5;
  added.cert = std::move(*cert);
  ASSERT_TRUE(a_record().append(root, {added.item()}, *clock));
  const fs::path two_homes = copy_of_photos("two-homes");
  state.reset();

  make_state();
  no_drives(*state);
  auto answer = restore(state, alone, RemovalReason::lost_or_stolen, *secret);
  ASSERT_TRUE(answer) << answer.error().body();
  EXPECT_EQ((*answer)["removed_devices"], nlohmann::json::array());
  EXPECT_EQ((*answer)["device_id"], home.text());
  EXPECT_EQ(summary(*state->record()), before);
  if (auto old = state->take_node()) {
    (void)rt.block_on(old->node.shutdown_within(std::chrono::seconds(10)));
  }
  state.reset();

  make_state();
  no_drives(*state);
  answer = restore(state, two_homes, RemovalReason::sold_or_replaced, *secret);
  ASSERT_TRUE(answer) << answer.error().body();
  EXPECT_EQ((*answer)["removed_devices"], nlohmann::json::array({attic->device_id().text()}));
  state->record()->read([&](const qor_record::record::FamilyRecord& r) {
    EXPECT_EQ(r.state().removal(attic->device_id()), (qor_record::state::Removal{1, 0, true}));
    EXPECT_EQ(qor_net::family::member_role(r, home), qor_record::state::Role::photo_home);
  });
  if (outside_reader()) {
    const auto lines = root_entries(*state->record(), root.public_key(), dir.path());
    const auto added_home =
        std::count(lines.begin(), lines.end(),
                   "added " + qor_testkit::to_hex(home.bytes) + " role=1 platform=5");
    EXPECT_EQ(added_home, 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(),
              "removed " + qor_testkit::to_hex(attic->device_id().bytes) + " reason=1 cut=0");
  }
}

TEST_F(RestoreTest, WrongWordsAndAFolderWithoutARootAreRefusedAfterTheCollection) {
  auto foreign = RecoverySecret::generate();
  ASSERT_TRUE(foreign);
  auto refused = restore(computer("foreign"), copy_of_photos("foreign"),
                         RemovalReason::lost_or_stolen, *foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 403);
  EXPECT_EQ(refused.error().code(), "words_do_not_match_family");

  const fs::path folder = copy_of_photos("rootless");
  const auto log = qor_library::qordir::QorPaths(folder).log;
  for (const auto& e : fs::directory_iterator(log)) fs::remove_all(e.path());
  refused = restore(computer("rootless"), folder, RemovalReason::lost_or_stolen, *secret);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 500);
  EXPECT_EQ(refused.error().message(), "the family record has no root key");
  EXPECT_EQ(logged("collected the root log before a root write"), 2u);
}

TEST_F(RestoreTest, TheRestoreRequestChecksTheWordsAgainstTheFolderBeforeItIsTakenOver) {
  const auto any_folder = [](const std::string&) {
    return std::expected<nlohmann::json, ApiError>(nlohmann::json{{"writable", true}});
  };
  const auto request = [&](const std::shared_ptr<EngineState>& on, nlohmann::json body) {
    return await(on->setup_restore(std::move(body), any_folder));
  };
  const auto body = [](const fs::path& folder, const RecoverySecret& words,
                       std::optional<qor_record::ids::FamilyId> code) {
    nlohmann::json list = nlohmann::json::array();
    for (std::string_view w : words.to_words().words()) list.push_back(std::string(w));
    nlohmann::json b{{"removal_reason", "sold_or_replaced"},
                     {"folder", folder.string()},
                     {"recovery_words", list}};
    if (code) b["family_code"] = qor_family_code::testing::write_code(*code);
    return b;
  };
  const auto family = *qor_record::ids::FamilyId::from_str(family_text);
  const std::array<std::uint8_t, 16> raw{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  const auto stranger = *RecoverySecret::from_bytes(raw);

  // The family is still held here, though its node is gone: a restore
  // would put another on top of it, so the body is not even read.
  const auto held = request(state, nlohmann::json::object());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().status(), 412);
  EXPECT_EQ(held.error().message(), "this computer is already in a family");

  // Another family's code than the folder's is refused before the words,
  // right as they are, and the try counts.
  auto here = computer("asked");
  const fs::path folder = copy_of_photos("asked");
  for (int i = 0; i < 4; ++i) {
    const auto refused = request(here, body(folder, *secret, stranger.family_id()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 403);
    EXPECT_EQ(refused.error().message(),
              "the family code belongs to another family than the photos in this folder");
    EXPECT_EQ(refused.error().details(), std::optional<nlohmann::json>(nlohmann::json{
                                             {"reason", "family_code_does_not_match_folder"}}));
  }
  const auto strangers = request(here, body(folder, stranger, std::nullopt));
  ASSERT_FALSE(strangers);
  EXPECT_EQ(strangers.error().code(), "words_do_not_match_family");
  EXPECT_EQ(strangers.error().details(),
            std::optional<nlohmann::json>(nlohmann::json{{"reason", "words_do_not_match_family"}}));
  const auto limited = request(here, body(folder, *secret, family));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().status(), 429);
  EXPECT_FALSE(here->library());
  EXPECT_FALSE(here->restore_live());

  // The right words with the folder's own code restore from the folder;
  // they use no try.
  auto there = computer("there");
  const fs::path own = copy_of_photos("there");
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(request(there, body(own, stranger, family)).error().status(), 403);
  }
  const auto answer = request(there, body(own, *secret, family));
  ASSERT_TRUE(answer) << answer.error().body();
  const DeviceId me = there->record()->read([](const auto& r) { return r.identity().me; });
  EXPECT_EQ(*answer, (nlohmann::json{{"family_id", family_text},
                                     {"device_id", me.text()},
                                     {"removed_devices", {home.text()}}}));
  there->record()->read([&](const qor_record::record::FamilyRecord& r) {
    EXPECT_EQ(r.state().removal(home), (qor_record::state::Removal{1, home_seq, true}));
  });
  EXPECT_FALSE(there->restore_live());
  const auto again = request(there, body(own, stranger, family));
  EXPECT_EQ(again.error().status(), 412);
}

}  // namespace
}  // namespace qor_state::testing
