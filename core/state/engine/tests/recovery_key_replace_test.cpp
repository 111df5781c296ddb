// Replacing the recovery key of a family made on this computer, with its
// node on 127.0.0.1, the key file store of a keys folder and a real
// library: the new entry, the words kept and the refusals that change
// nothing.
#include <gtest/gtest.h>

#include "make_family_fixture.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/roles/usb_runs/usb_mirrors.hpp"
#include "qor/state/engine/recovery_key.hpp"
#include "root_entries.hpp"

namespace qor_state::testing {
namespace {

namespace rk = recovery_key;

nlohmann::json words_body(const RecoverySecret& secret) {
  nlohmann::json list = nlohmann::json::array();
  for (std::string_view w : secret.to_words().words()) list.push_back(std::string(w));
  return {{"recovery_words", list}};
}

class ReplaceTest : public MakeFamilyTest {
 protected:
  // Brings up a state and makes a family on it. The seams are already in force while the family is
  // made, so a failure meant for later has to be switched on after this returns. The empty mount
  // list is set before create(), which keeps the outcome independent of the drives plugged in.
  void made(StateSeams seams = {}) {
    make_state(std::move(seams));
    // No drive of this machine is read.
    state->usb_mirrors().set_read_source(qor_roles::usb_runs::ReadExplicit{
        [] { return std::vector<qor_roles::usb_runs::MountInfo>{}; }});
    ASSERT_TRUE(create());
  }
  std::expected<nlohmann::json, ApiError> replace(const RecoverySecret& words) {
    return await(state->recovery_key_replace(words_body(words)));
  }
  // Copies the key out while the record is being read, so the result stays valid when the record
  // changes afterwards. It needs an installed node and a record with a root.
  rk::RootKey root_now() const {
    return state->installed_node()->node.ctx()->record.read(
        [](const auto& r) { return *r.state().root(); });
  }
  // Looks the words up under the family id they themselves yield. A failed load and an empty place
  // both come back as nullopt, so a test that wants to know which words are kept compares the
  // returned secret as well.
  std::optional<RecoverySecret> pending_of(const RecoverySecret& words) const {
    auto store = state->kept_key_store();
    auto loaded = ks::load_recovery_pending(*store, words.family_id());
    if (!loaded || !*loaded) return std::nullopt;
    return std::move(**loaded);
  }
  // Every counted try fills one of five places.
  std::size_t tries_left() {
    // Measures by using up: it asks for tries until one is refused and counts those granted, so no
    // place is left afterwards and the call belongs at the end of a test. The time moves on by one
    // millisecond per try. After two counted refusals, 3 of the 5 are granted and the loop stops.
    std::size_t n = 0;
    while (state->restore_try(clock->wall_ms() + n)) ++n;
    return n;
  }
};

TEST_F(ReplaceTest, CurrentWordsWriteTheReplacementAndKeepTheNewWords) {
  made();
  const rk::RootKey old_root = secret->family_root_key().public_key();
  auto rx = bus->subscribe();
  auto got = replace(*secret);
  ASSERT_TRUE(got) << got.error().body();
  EXPECT_EQ(got->at("recovery_key"), "not_saved");
  EXPECT_EQ(got->at("replaced_at_ms"), state->now_ms());
  const std::string family = got->at("family_id");

  // The record's root is the new key, named by a type-13 entry of the old
  // root's log.
  const rk::RootKey new_root = root_now();
  EXPECT_NE(new_root, old_root);
  const auto record = state->installed_node()->node.ctx()->record;
  // Reads the log whose author is the old root, not this computer's: the key being retired signs
  // its own successor, so the replacement stands as the last entry there.
  const auto last = record.read([&](const auto& r) {
    const auto chain = r.log(qor_record::ids::DeviceId{old_root});
    return chain.back();
  });
  EXPECT_EQ(last.type(), qor_record::body::code::kRecoveryKeyReplaced);
  EXPECT_TRUE(last.signature_valid());
  EXPECT_EQ(record.read([](const auto& r) { return r.identity().family.text(); }), family);
  // An outside reader sees the old root's signature and the new key.
  if (outside_reader()) {
    const auto lines = root_entries(record, old_root, dir.path());
    EXPECT_EQ(lines.back(), "replaced " + qor_testkit::to_hex(new_root))
        << ::testing::PrintToString(lines);
  }

  // The old pending words were set aside, then wiped; the new ones wait.
  EXPECT_TRUE(rk::set_aside_files(keys).empty());
  EXPECT_FALSE(pending_of(*secret));
  EXPECT_EQ(settings_mark(), "pending");
  EXPECT_EQ(words_state(), "not_saved");

  bool announced = false;
  // Empties the queue instead of expecting a single event, since others may stand before or after
  // it. The data is compared whole, so an announcement naming further areas does not count.
  while (auto e = rx.try_recv()) {
    if ((*e)->type == "record.changed" &&
        (*e)->data == nlohmann::json{{"areas", nlohmann::json::array({"recovery_key"})}}) {
      announced = true;
    }
  }
  EXPECT_TRUE(announced);

  auto shown = state->recovery_key_get();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->at("state"), "not_saved");
  EXPECT_EQ(shown->at("replaced").at("at_ms"), last.hlc().wall_ms);
  EXPECT_EQ(shown->at("replaced").at("computer"), "Kitchen");
  // The right words were not counted.
  EXPECT_EQ(tries_left(), 5u);
}

TEST_F(ReplaceTest, EarlierAndForeignWordsAreRefusedAndCounted) {
  made();
  const RecoverySecret first = *secret;
  ASSERT_TRUE(replace(first));
  const rk::RootKey after = root_now();

  auto earlier = replace(first);
  ASSERT_FALSE(earlier);
  EXPECT_EQ(earlier.error().status(), 403);
  EXPECT_EQ(earlier.error().code(), "words_do_not_match_family");
  EXPECT_EQ(earlier.error().details(), (nlohmann::json{{"reason", "words_not_current"}}));

  auto stranger = RecoverySecret::generate();
  ASSERT_TRUE(stranger);
  auto foreign = replace(*stranger);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().status(), 403);
  EXPECT_EQ(foreign.error().details(), (nlohmann::json{{"reason", "words_do_not_match_family"}}));

  EXPECT_EQ(root_now(), after);
  // The successful replacement costs nothing and the two refusals one place apiece: 5 - 2 = 3.
  EXPECT_EQ(tries_left(), 3u);
}

TEST_F(ReplaceTest, AMarkThatCannotBeWrittenPutsTheOldWordsBack) {
  // Starts switched off, because the state is given the seam before the family exists and making
  // the family must still be able to write its settings.
  auto fail = std::make_shared<std::atomic<bool>>(false);
  StateSeams seams;
  seams.library_files = [fail](std::string_view, const fs::path& file) -> std::error_code {
    if (*fail && file.filename().string().starts_with("settings")) {
      return std::make_error_code(std::errc::no_space_on_device);
    }
    return {};
  };
  made(std::move(seams));
  const rk::RootKey before = root_now();
  *fail = true;

  auto got = replace(*secret);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status(), 500);
  EXPECT_EQ(got.error().message(),
            "the mark for the new recovery words could not be written; nothing was changed");
  // The failed mark has to stop the request before the record gets its new root; otherwise the
  // words put back below would no longer be the current ones.
  EXPECT_EQ(root_now(), before);
  const auto back = pending_of(*secret);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == *secret);
  EXPECT_TRUE(rk::set_aside_files(keys).empty());
  EXPECT_EQ(settings_mark(), "pending");
  EXPECT_EQ(words_state(), "not_saved");
}

TEST_F(ReplaceTest, AMirrorIsRefusedWithoutChargingTheWords) {
  made();
  const auto record = state->installed_node()->node.ctx()->record;
  const auto me = keys_of_this_computer->device_id();
  // This computer gives itself fewer rights.
  const qor_record::body::RoleChanged lower{me, qor_net::testfamily::kMirror, std::nullopt};
  // Signed with this computer's own keys and put straight into the record, past the engine. The
  // role is read back next, so a refusal below is known to come from it.
  ASSERT_TRUE(record.append(*keys_of_this_computer, {lower.item()}, *clock));
  ASSERT_EQ(record.read([&](const auto& r) { return r.state().role_code(me); }),
            qor_net::testfamily::kMirror);
  const rk::RootKey before = root_now();

  auto got = replace(*secret);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status(), 403);
  EXPECT_EQ(got.error().code(), "role_not_allowed");
  EXPECT_EQ(got.error().message(), "only a Photo home makes a new recovery key");
  EXPECT_EQ(root_now(), before);
  EXPECT_EQ(tries_left(), 5u);
}

TEST_F(ReplaceTest, WithoutANodeTheAnswerIs412) {
  make_state();
  // Freshly made words that belong to no family here. Without a node there is no record to hold
  // them against, so the answer is 412 and not the 403 that foreign words get.
  auto got = replace(*RecoverySecret::generate());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status(), 412);
  auto shown = state->recovery_key_get();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().status(), 412);
}

}  // namespace
}  // namespace qor_state::testing
