// The live join: its id, its JSON, its changes with their "setup.join"
// events, the start's refusal while a join runs, the status and cancel
// answers, and the join request's field reader.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "key_fixture.hpp"
#include "qor/api/events/bus.hpp"
#include "qor/crypto/sign.hpp"
#include "qor/library/diskguard/space.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/record/formats/cert.hpp"
#include "qor/state/engine/join.hpp"

namespace qor_state::testing {
namespace {

namespace jc = join_change;
using json = nlohmann::json;

// The one is 64 bits wide, so products such as 100 * kGiB are worked out in 64 bits and do not
// overflow an int.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Sees a join from both sides: rx receives what the state publishes about it, and commands holds
// the receiving end of what the state asks of the pairing.
class JoinLiveTest : public KeyStateTest {
 protected:
  void SetUp() override {
    KeyStateTest::SetUp();
    state = keyed(nullptr, {});
  }

  // A null system store leaves the state with the key store it was created with. Every state made
  // here publishes on the same bus, so events() does not tell two states apart.
  std::shared_ptr<EngineState> keyed(SharedSystemKeyStore system, StateSeams seams) {
    EngineStateConfig c;
    c.clock = clock;
    c.app_version = "1.2.3";
    c.computer_name = "Study";
    c.app_data = app_data;
    c.keys_folder = keys;
    c.events = bus;
    auto s = EngineState::create(std::move(c), std::move(seams));
    if (system) s->with_system_key_store(std::move(system));
    return s;
  }

  // A live join in `word` whose commands the test reads.
  JoinLive live_in(std::string word) {
    // Each call replaces the receiver in commands, which closes the channel of the join made
    // before. Only the latest join's commands can be read.
    JoinLive live;
    live.join_id = join_id_of(0x1234);
    live.state = std::move(word);
    // The capacity is so large that a send can't fail in these tests because the queue is full.
    auto [tx, rx] =
        qor_async::mpsc::channel<std::uint8_t>(std::numeric_limits<std::size_t>::max() / 2);
    live.commands = std::move(tx);
    commands.emplace(std::move(rx));
    return live;
  }
  // Takes what is waiting without blocking. A receiver that was reset gives an empty list too, so
  // an empty result alone does not prove that a channel was there.
  std::vector<std::uint8_t> sent() {
    std::vector<std::uint8_t> out;
    while (commands) {
      auto c = commands->try_recv();
      if (!c) break;
      out.push_back(*c);
    }
    return out;
  }
  // Empties the subscription: events of other types are taken and dropped, and a second call shows
  // only what was published since the first.
  std::vector<json> events() {
    std::vector<json> out;
    while (auto e = rx.try_recv()) {
      if ((*e)->type == "setup.join") out.push_back((*e)->data);
    }
    return out;
  }
  // Applies the change and gives the one event it published, which must
  // equal the status answered right after.
  json changed(std::shared_ptr<EngineState>& s, JoinChange c) {
    // The events are read at once, with no waiting, so this holds only while join_update publishes
    // before it returns. An event left unread by an earlier step would be counted here as well.
    s->join_update(std::move(c));
    auto seen = events();
    EXPECT_EQ(seen.size(), 1u);
    // Guards seen[0]. The null returned may still be indexed by the caller, as a null JSON value
    // becomes an object, so its checks fail without a crash.
    if (seen.size() != 1) return nullptr;
    EXPECT_EQ(seen[0], *s->setup_join_status());
    return seen[0];
  }
  // Waits (bounded, real time) for the live join to end.
  JoinLive ended(const std::shared_ptr<EngineState>& s) {
    // Uses real time because the join goes on in the background, while the test's clock stands
    // still unless a test moves it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      auto live = s->join_live();
      if (live && !live->running()) return *live;
      // Throwing ends the test with a failure; returning the unfinished join would let the caller
      // compare a state that is still changing.
      if (std::chrono::steady_clock::now() > limit)
        throw std::runtime_error("the join never ended");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Well formed, but no test here gets as far as using it: the start is either refused or fails on
  // the locked key store. Its time lies 600,000 ms, ten minutes, ahead of the test's clock, so set
  // that clock before calling this.
  qor_crypto::qr::PairingLink link() const {
    std::array<std::uint8_t, 16> secret{};
    secret.fill(3);
    qor_record::ids::FamilyId family;
    family.bytes.fill(7);
    qor_record::ids::DeviceId home;
    home.bytes.fill(9);
    return qor_crypto::qr::PairingLink{{qor_crypto::qr::SocketAddress::v4({127, 0, 0, 1}, 9)},
                                       family,
                                       qor_crypto::ids::PublicKey::from_device_id(home),
                                       qor_crypto::pairing::PairingSecret::from_bytes(secret),
                                       clock->wall_ms() + 600'000};
  }

  // Must stay declared before rx, which subscribes to it while the fixture is being built. That is
  // before SetUp makes the state, so no event of the state is missed.
  std::shared_ptr<qor_api::events::EventBus> bus =
      std::make_shared<qor_api::events::EventBus>(clock);
  qor_api::events::Receiver rx = bus->subscribe();
  std::shared_ptr<EngineState> state;
  // Empty until live_in fills it; a test resets it to play a pairing that has gone away.
  std::optional<qor_async::mpsc::Receiver<std::uint8_t>> commands;
};

// 1,700,000,000,255 is 0x18bcfe568ff, whose low 16 bits are 68ff. The digits are not padded, so 0
// gives one digit, and ids repeat every 65,536 ms, a little over a minute.
TEST(JoinId, LowerCaseHexOfTheMillisecondsModulo65536) {
  EXPECT_EQ(join_id_of(1'700'000'000'255), "jn_68ff");
  EXPECT_EQ(join_id_of(0), "jn_0");
  EXPECT_EQ(join_id_of(65536ULL * 25'940'000), "jn_0");
  EXPECT_EQ(join_id_of(65535), "jn_ffff");
}

TEST_F(JoinLiveTest, WithoutAJoinStatusIs404AndChangesAndCancelDoNothing) {
  auto status = state->setup_join_status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().status(), 404);
  EXPECT_EQ(status.error().code(), "not_found");
  EXPECT_EQ(status.error().message(), "no join");
  state->setup_join_cancel();
  // A change that finds no join is dropped; it does not create one, as the empty join_live() below
  // shows.
  state->join_update(jc::Failed{"timeout"});
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(state->join_live());
}

TEST_F(JoinLiveTest, EachChangePublishesTheStatusAndTheRoleShowsOnlyWhenDone) {
  state->set_join(live_in("connecting"));
  // The whole object is compared, so each key has to be there from the start, as null while
  // unknown, and a key added to the status must be added here.
  EXPECT_EQ(*state->setup_join_status(), (json{{"join_id", "jn_1234"},
                                               {"state", "connecting"},
                                               {"code", nullptr},
                                               {"family_name", nullptr},
                                               {"photo_home_name", nullptr},
                                               {"role", nullptr},
                                               {"proposed_role", nullptr},
                                               {"role_options", nullptr},
                                               {"error", nullptr}}));

  // The fourth figure, 5 GiB, is the one that comes back in the status, as library_bytes.
  const auto options =
      qor_roles::computer_plan::suggest::suggest(100 * kGiB, 60 * kGiB, true, 5 * kGiB, {});
  // The role numbers of these changes are not the certificate's codes. Here 1 shows as mirror and
  // 2 as viewer, while certificate_role further down reads 2 as mirror and 3 as viewer.
  auto offered = changed(state, jc::RoleOffered{"0042", "Attic", "The Smiths", 1, options});
  EXPECT_EQ(offered["state"], "choose_role");
  EXPECT_EQ(offered["code"], "0042");
  EXPECT_EQ(offered["photo_home_name"], "Attic");
  EXPECT_EQ(offered["family_name"], "The Smiths");
  EXPECT_EQ(offered["proposed_role"], "mirror");
  EXPECT_EQ(offered["role_options"]["library_bytes"], 5 * kGiB);
  EXPECT_EQ(offered["role"], nullptr);

  EXPECT_EQ(changed(state, jc::Waiting{2})["state"], "waiting_for_photo_home");
  // The role is settled by now, yet it stays null and the state word does not move: the status
  // names a role only once the join is done.
  auto given = changed(state, jc::RoleGiven{2});
  EXPECT_EQ(given["state"], "waiting_for_photo_home");
  EXPECT_EQ(given["role"], nullptr);
  auto done = changed(state, jc::Joined{});
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["role"], "viewer");
  // The proposal follows the later choice: it was mirror when offered and is viewer after the
  // changes that carried 2.
  EXPECT_EQ(done["proposed_role"], "viewer");
  // Ending the join drops the sending end, so the cancel below has nothing to send through.
  EXPECT_FALSE(state->join_live()->commands);

  // A cancel after the end sends nothing and changes nothing.
  state->setup_join_cancel();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(*state->setup_join_status(), done);
  EXPECT_TRUE(events().empty());
}

TEST_F(JoinLiveTest, CancelAsksTheRunningPairingAndAFailureKeepsItsWord) {
  state->set_join(live_in("choose_role"));
  state->setup_join_cancel();
  // A cancel is only a request, one byte to the pairing. The join stays as it is until the pairing
  // answers with a Failed change.
  EXPECT_EQ(sent(), (std::vector<std::uint8_t>{kJoinCancel}));
  // The pairing gone: nothing to send, still no error.
  commands.reset();
  state->setup_join_cancel();
  // As changed() wants exactly one event, this also shows that neither of the two cancels
  // published anything.
  auto failed = changed(state, jc::Failed{"cancelled"});
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["error"], "cancelled");
  EXPECT_EQ(failed["role"], nullptr);
  EXPECT_EQ(*state->setup_join_status(), failed);
}

TEST_F(JoinLiveTest, AStartWhileAJoinRunsIs409AndAnEndedJoinIsReplaced) {
  for (const char* word : {"connecting", "choose_role", "waiting_for_photo_home"}) {
    SCOPED_TRACE(word);
    state->set_join(live_in(word));
    // block_on wraps the result once more: the outer layer says that the call ran through, the
    // inner one holds the answer or the refusal.
    auto refused = rt.block_on(state->setup_join_real(link(), (photos / "Lib").string()));
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error().status(), 409);
    EXPECT_EQ(refused->error().code(), "conflict");
    EXPECT_EQ(refused->error().message(), "a join is running");
    // A refused start must leave the running join untouched, and below it publishes nothing.
    EXPECT_EQ(state->join_live()->state, word);
    EXPECT_TRUE(events().empty());
  }

  // With the system key store locked the join fails before any packet;
  // the folder's volume is read as fat32.
  fake->lock();
  StateSeams seams;
  seams.join_file_system = [](const fs::path&) { return std::string("fat32"); };
  auto s = keyed(fake, std::move(seams));
  for (const char* word : {"done", "failed"}) {
    SCOPED_TRACE(word);
    // Puts an ended join in place. Its id is jn_1234, so the jn_68ff expected below proves that a
    // new join took over.
    s->set_join(live_in(word));
    // Fixes the id of the next join: these milliseconds give jn_68ff, as worked out in the JoinId
    // test.
    clock->set_wall_ms(1'700'000'000'255);
    auto started = rt.block_on(s->setup_join_real(link(), (photos / "Lib").string()));
    ASSERT_TRUE(started);
    ASSERT_TRUE(*started) << (*started).error().message();
    // The start answers while the join is still connecting. The locked key store is no error of
    // this call; it shows up later in the live join, which ended() waits for.
    EXPECT_EQ(**started, (json{{"join_id", "jn_68ff"}, {"state", "connecting"}}));
    const auto end = ended(s);
    EXPECT_EQ(end.join_id, "jn_68ff");
    EXPECT_TRUE(end.fat32);
    EXPECT_EQ(end.state, "failed");
    EXPECT_EQ(end.error, std::optional<std::string>("key_store_locked"));
    EXPECT_FALSE(end.commands);
    // The event leaves just after the change it tells of.
    std::vector<json> seen;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (seen.empty() && std::chrono::steady_clock::now() < limit) {
      seen = events();
      if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The first event to arrive is already the failure: the start itself is told by its answer,
    // not by an event.
    EXPECT_EQ(seen, (std::vector<json>{end.json()}));
    // A join that fails this early must not leave a library set up in the chosen folder.
    EXPECT_FALSE(fs::exists(photos / "Lib" / ".qor"));
  }
}

TEST(JoinFailure, EachPairingEndHasItsWord) {
  using E = qor_net::pairing::JoinError;
  using R = qor_net::codes::AbortReason;
  // The detail text given to an error does not reach the word, and several ends share one: no
  // answer and a break after the code are both timeout. Reason 99 stands for a code without a word
  // of its own and gives other.
  const std::vector<std::pair<E, std::string>> table{
      {E::not_answered("no address"), "timeout"},
      {E::not_answered_on_network("quiet"), "timeout"},
      {E::broke_after_code(), "timeout"},
      {E::welcome_refused("genesis"), "bad_message"},
      {E::failed("frame"), "bad_message"},
      {E::ended(R::rejected_on_computer), "rejected_on_computer"},
      {E::ended(R::numbers_differ), "numbers_differ"},
      {E::ended(R::cancelled), "cancelled"},
      {E::ended(R::expired), "expired"},
      {E::ended(R::from_code(99)), "other"},
  };
  for (const auto& [error, word] : table) {
    EXPECT_EQ(qor_state::online::join_failure_word(error), word) << error.message();
  }
}

TEST(JoinFailure, TheRoleComesFromAVerifiedCertificateElseIsAPhotoHome) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x11);
  const auto root = qor_crypto::sign::SigningKey::from_seed(seed);
  // Makes certificates that differ only in the role code, signed with a key from a fixed seed.
  auto cert_of = [&](std::uint64_t role) {
    qor_record::cert::MemberCert c;
    c.family.bytes.fill(7);
    c.subject.bytes.fill(8);
    c.role = role;
    c.platform = 5;
    c.issued = {1'790'000'000'000, 0};
    c.perms = qor_record::body::member_permissions();
    auto bytes = c.sign(root);
    // This check is needed because the empty bytes returned on failure read as photo_home, the
    // very answer several cases below expect.
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::vector<std::uint8_t>{};
  };
  using qor_record::state::Role;
  EXPECT_EQ(qor_state::online::certificate_role(cert_of(1)), Role::photo_home);
  EXPECT_EQ(qor_state::online::certificate_role(cert_of(2)), Role::mirror);
  EXPECT_EQ(qor_state::online::certificate_role(cert_of(3)), Role::viewer);
  // A phone's code, an unknown one, a broken signature, no certificate.
  EXPECT_EQ(qor_state::online::certificate_role(cert_of(4)), Role::photo_home);
  EXPECT_EQ(qor_state::online::certificate_role(cert_of(77)), Role::photo_home);
  // The same code read as mirror when intact, so photo_home after one flipped bit shows that the
  // role is not taken from a certificate that fails its check.
  auto broken = cert_of(2);
  broken.back() ^= 1;
  EXPECT_EQ(qor_state::online::certificate_role(broken), Role::photo_home);
  EXPECT_EQ(qor_state::online::certificate_role({}), Role::photo_home);
}

// The disk the join describes: a folder not made yet is read at its nearest
// existing ancestor; a volume that went away between the choice and the
// look gives no figures rather than a failure.
TEST_F(JoinLiveTest, TheDiskIsReadAtTheNearestFolderThatExistsAndAGoneVolumeGivesNoFigures) {
  class Volume final : public qor_library::diskguard::SpaceSource {
   public:
    std::string debug() const override { return "volume"; }
    std::expected<qor_library::diskguard::Space, std::error_code> space(
        const fs::path& at) const override {
      // Noted before the gone test, so a look that fails is recorded too. The list is mutable
      // because space() is const.
      asked.push_back(at);
      if (gone) return std::unexpected(std::make_error_code(std::errc::no_such_device));
      return qor_library::diskguard::Space{64 * kGiB, 3 * kGiB};
    }
    bool gone = false;
    mutable std::vector<fs::path> asked;
  };
  auto volume = std::make_shared<Volume>();
  std::vector<fs::path> typed;
  StateSeams seams;
  seams.join_space = volume;
  // Holds typed by reference, so typed must outlive the state that keeps this function; being
  // declared before s, it is destroyed after it.
  seams.join_file_system = [&](const fs::path& at) {
    typed.push_back(at);
    return volume->gone ? std::string() : std::string("fat32");
  };
  auto s = keyed(nullptr, std::move(seams));
  const fs::path card = dir.path() / "card";
  fs::create_directories(card);

  // Neither Photos nor Family exists, so the search climbs two levels to card. The lists below
  // show that both looks were made once, at card, and not at the missing folders.
  const auto found = qor_state::online::join_disk(*s, card / "Photos" / "Family");
  EXPECT_EQ(found.free_bytes, std::optional<std::uint64_t>(3 * kGiB));
  EXPECT_TRUE(found.fat32);
  EXPECT_EQ(volume->asked, (std::vector<fs::path>{card}));
  EXPECT_EQ(typed, (std::vector<fs::path>{card}));

  volume->gone = true;
  // The card folder is still on the disk; only the two seams report the volume as gone. The call
  // gives a plain result with no free bytes.
  const auto gone = qor_state::online::join_disk(*s, card / "Photos");
  EXPECT_EQ(gone.free_bytes, std::nullopt);
  EXPECT_FALSE(gone.fat32);
}

TEST(JoinField, TrimmedTextOrRequired) {
  const json body{{"pair_link", "  qor://x \n"}, {"folder", "   "}, {"n", 5}};
  // Blanks and line ends go from both sides. Text that is blank throughout counts as missing, and
  // so does a number, which is not turned into text.
  EXPECT_EQ(EngineState::join_field(body, "pair_link"), std::string("qor://x"));
  for (const char* key : {"folder", "n", "missing"}) {
    SCOPED_TRACE(key);
    auto refused = EngineState::join_field(body, key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 422);
    EXPECT_EQ(refused.error().code(), "validation_failed");
    EXPECT_EQ(refused.error().message(), key);
    EXPECT_EQ(*refused.error().details(),
              (json{{"fields", json::array({{{"field", key}, {"problem", "required"}}})}}));
  }
  // A body that is not an object is refused like a missing field, with no exception from the
  // lookup.
  EXPECT_FALSE(EngineState::join_field(json::array(), "folder"));
}

}  // namespace
}  // namespace qor_state::testing
