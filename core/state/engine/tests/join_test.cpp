// A second computer joins a family through its Photo home: two engine
// states on 127.0.0.1, the Photo home's pairing opened on its node, the
// joining one following its live join to the end; then a rejection, a
// cancel, a locked key store, a folder on FAT32 and a record folder that
// cannot be written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "make_family_fixture.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/node_files/node_files.hpp"
#include "qor/state/engine/join.hpp"

namespace qor_state::testing {
namespace {

using json = nlohmann::json;
namespace pairing = qor_net::pairing;

constexpr std::uint64_t kJoinGiB = std::uint64_t{1} << 30;

// A disk of 1 TiB with 500 GiB free: a Mirror of an empty library fits.
class RoomySpace final : public qor_library::diskguard::SpaceSource {
 public:
  std::string debug() const override { return "roomy"; }
  std::expected<qor_library::diskguard::Space, std::error_code> space(
      const fs::path&) const override {
    return qor_library::diskguard::Space{1024 * kJoinGiB, 500 * kJoinGiB};
  }
};

// The system's time, moved on by what the test adds. The Photo home lets a
// new pairing start only a second after the last one: the test passes that
// by moving this clock rather than by waiting. QUIC runs on the engine's
// clock, so both engines keep the system's time otherwise.
class SteppedClock final : public qor_clock::Clock {
 public:
  std::string describe() const override { return "SteppedClock"; }
  std::uint64_t wall_ms() const override { return system_->wall_ms() + offset_ms_.load(); }
  qor_clock::MonoTime monotonic() const override {
    return system_->monotonic().saturating_add(std::chrono::milliseconds(offset_ms_.load()));
  }
  void step(std::chrono::milliseconds d) { offset_ms_ += static_cast<std::uint64_t>(d.count()); }

 private:
  qor_clock::SharedClock system_ = qor_clock::SystemClock::shared();
  std::atomic<std::uint64_t> offset_ms_{0};
};

template <class F>
bool eventually(F done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class JoinTest : public MakeFamilyTest {
 protected:
  void SetUp() override {
    MakeFamilyTest::SetUp();
    make_state({}, nullptr, 0, home_clock);
    // The longest name a family may have: a joining computer shows and
    // keeps it whole, every character, though the pairing's own names are
    // cut at 64.
    family_name.clear();
    for (int i = 0; i < 100; ++i) family_name += "\u0141";
    auto made = create();
    ASSERT_TRUE(made) << made.error().body();
    ASSERT_TRUE(state->installed_node());
  }
  void TearDown() override {
    if (b) {
      if (auto old = b->take_node()) {
        (void)rt.block_on(old->node.shutdown_within(std::chrono::seconds(10)));
      }
    }
    MakeFamilyTest::TearDown();
  }

  void make_b(StateSeams seams = {}, SharedSystemKeyStore system = nullptr) {
    if (!seams.join_space) seams.join_space = std::make_shared<RoomySpace>();
    EngineStateConfig c;
    c.clock = home_clock;
    c.app_version = "1.2.3";
    c.computer_name = "Study";
    c.app_data = b_dir / "app";
    c.keys_folder = b_dir / "app" / "keys";
    c.events = b_bus;
    c.node.bind_ipv4 = 0x7f000001;
    c.node.port = 0;
    c.node.further_ports = 0;
    c.node.node_switch = false;
    b = EngineState::create(std::move(c), std::move(seams));
    if (system) b->with_system_key_store(std::move(system));
    b->online().set_parts(qor_state::online::online_parts());
  }

  const Node& a_node() const { return state->installed_node()->node; }

  // A pairing opened on the Photo home; the link built in code with its
  // loopback address, which a link's text cannot carry.
  qor_crypto::qr::PairingLink open_pairing() {
    // Past the Photo home's second between pairing starts.
    home_clock->step(std::chrono::seconds(2));
    const auto bound = a_node().bound_addrs();
    EXPECT_FALSE(bound.empty());
    std::vector<qor_net::addrbook::SocketAddr> addrs{qor_net::endpoint::to_book(bound.front())};
    auto offer = a_node().open_pairing(addrs);
    EXPECT_TRUE(offer) << offer.error().message();
    pairing_id = offer->id;
    auto secret = qor_crypto::pairing::PairingSecret::parse_text(offer->secret_text.view());
    EXPECT_TRUE(secret);
    std::array<std::uint8_t, 4> v4{127, 0, 0, 1};
    return qor_crypto::qr::PairingLink{
        {qor_crypto::qr::SocketAddress::v4(v4, bound.front().port())},
        offer->family,
        qor_crypto::ids::PublicKey::from_device_id(offer->device),
        std::move(*secret),
        offer->expires_ms};
  }

  json start_join(const qor_crypto::qr::PairingLink& link) {
    auto started = await(b->setup_join_real(link, b_photos.string()));
    EXPECT_TRUE(started) << started.error().body();
    return started ? *started : json();
  }
  std::string b_state() const {
    auto live = b->join_live();
    return live ? live->state : std::string();
  }
  JoinLive b_ended() {
    EXPECT_TRUE(eventually([&] {
      auto live = b->join_live();
      return live && !live->running();
    }));
    return *b->join_live();
  }
  // The Photo home sees the joining computer and its code.
  bool a_sees_device() const {
    auto s = a_node().pairing_status();
    return s && s->device && s->code;
  }
  void confirm_as(qor_record::state::Role role) {
    pairing::PairDecision d;
    d.role = role;
    ASSERT_TRUE(eventually([&] { return a_node().confirm_pairing(pairing_id, d).has_value(); }));
  }
  std::vector<json> b_events() {
    std::vector<json> out;
    while (auto e = b_rx.try_recv()) {
      if ((*e)->type == "setup.join") out.push_back((*e)->data);
    }
    return out;
  }
  static std::string dump_log() {
    std::string out;
    for (const auto& e : log().all()) {
      out += "\n" + e.target + ": " + e.message;
      for (const auto& [k, v] : e.fields) out += " " + k + "=" + v;
    }
    return out;
  }
  bool b_hidden_folder() const { return fs::exists(qor_library::qordir::QorPaths(b_photos).root); }

  std::shared_ptr<SteppedClock> home_clock = std::make_shared<SteppedClock>();
  fs::path b_dir = dir.path() / "b";
  fs::path b_photos = b_dir / "Photos";
  std::shared_ptr<qor_api::events::EventBus> b_bus =
      std::make_shared<qor_api::events::EventBus>(home_clock);
  qor_api::events::Receiver b_rx = b_bus->subscribe();
  std::shared_ptr<EngineState> b;
  std::uint64_t pairing_id = 0;
  std::shared_ptr<keystore_test::FakeSystemStore> fake =
      std::make_shared<keystore_test::FakeSystemStore>();
};

TEST_F(JoinTest, TheSecondComputerPairsChoosesARoleAndEndsWithTheFamily) {
  make_b();
  const auto link = open_pairing();
  const auto started = start_join(link);
  EXPECT_EQ(started["state"], "connecting");
  EXPECT_EQ(started["join_id"], b->join_live()->join_id);

  // The Photo home answered: the code on both sides, a Mirror proposed
  // (it fits an empty library on this disk) and sent at once.
  ASSERT_TRUE(eventually([&] { return b_state() == "choose_role" && a_sees_device(); }))
      << b->setup_join_status()->dump() << " " << a_sees_device() << dump_log();
  auto live = *b->join_live();
  EXPECT_EQ(live.code, a_node().pairing_status()->code->text());
  EXPECT_EQ(live.family_name, std::optional<std::string>(family_name));
  EXPECT_EQ(live.photo_home_name, std::optional<std::string>("Kitchen"));
  EXPECT_EQ(live.proposed_role, 1);
  ASSERT_TRUE(live.role_options);
  EXPECT_EQ(b->setup_join_status()->at("role"), nullptr);

  // The person chooses a Viewer; the Photo home's person agrees.
  auto chose =
      b->join_choose_role(2, [](const JoinLive&) { return std::expected<void, ApiError>{}; });
  ASSERT_TRUE(chose);
  EXPECT_EQ((*chose)["state"], "waiting_for_photo_home");
  confirm_as(qor_record::state::Role::viewer);

  const auto end = b_ended();
  // Once ended as "timeout" under a loaded full run, and passed alone: the
  // log says which side gave up.
  EXPECT_EQ(end.state, "done") << end.error.value_or("") << dump_log();
  EXPECT_EQ(end.role, 2);
  EXPECT_FALSE(end.commands);
  const auto done = *b->setup_join_status();
  EXPECT_EQ(done["role"], "viewer");

  // Every event, in order: the offer, the choice, the role given, done
  // (the last leaves just after the change it tells of).
  std::vector<json> seen;
  EXPECT_TRUE(eventually([&] {
    for (auto& e : b_events()) seen.push_back(std::move(e));
    return seen.size() >= 4;
  }));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0]["state"], "choose_role");
  EXPECT_EQ(seen[0]["code"], done["code"]);
  EXPECT_EQ(seen[1], *chose);
  EXPECT_EQ(seen[2]["state"], "waiting_for_photo_home");
  EXPECT_EQ(seen[2]["role"], nullptr);
  EXPECT_EQ(seen[3], done);

  // This computer is a member: its library, words "saved", step done.
  EXPECT_EQ(b->step(), Step::done);
  EXPECT_EQ(recovery_words_word(b->recovery_key_state().value_or(kWordsNone)), "saved");
  const auto family_json = read_json(qor_library::qordir::QorPaths(b_photos).root / "family.json");
  EXPECT_EQ(family_json["role"], "viewer");
  EXPECT_EQ(family_json["family_name"], family_name);
  EXPECT_EQ(family_json["key_ref"], (json{{"store", b->key_store_name()}}));
  EXPECT_EQ(family_json["family"], link.family.text());

  // The address book holds the Photo home's answering address, learned
  // from the pairing.
  auto library = b->library();
  ASSERT_TRUE(library);
  auto book = qor_net::node_files::load_addresses(*library);
  ASSERT_TRUE(book);
  const auto* entries = book->entries(a_node().ctx()->device);
  ASSERT_NE(entries, nullptr);
  const auto answered = qor_net::endpoint::to_book(a_node().bound_addrs().front());
  const auto it = std::find_if(entries->begin(), entries->end(),
                               [&](const auto& e) { return e.addr == answered; });
  ASSERT_NE(it, entries->end());
  EXPECT_EQ(it->source, 2);

  // Its node runs, and both records come to the same summary.
  ASSERT_TRUE(b->installed_node());
  auto summary = [](const std::shared_ptr<EngineState>& s) {
    return s->record()->read([](const qor_record::record::FamilyRecord& r) { return r.summary(); });
  };
  EXPECT_TRUE(eventually([&] { return summary(state) == summary(b); }));
  EXPECT_EQ(logged("joined an existing family"), 1u);
}

TEST_F(JoinTest, ARejectionACancelAndALockedKeyStoreEndTheJoin) {
  make_b();
  start_join(open_pairing());
  ASSERT_TRUE(eventually([&] { return b_state() == "choose_role" && a_sees_device(); }));
  ASSERT_TRUE(a_node().reject_pairing(pairing_id));
  auto end = b_ended();
  EXPECT_EQ(end.state, "failed");
  EXPECT_EQ(end.error, std::optional<std::string>("rejected_on_computer"));
  EXPECT_FALSE(b_hidden_folder());
  EXPECT_EQ(log().with_message("join an existing family: failed").size(), 1u);

  start_join(open_pairing());
  ASSERT_TRUE(eventually([&] { return b_state() == "choose_role"; }))
      << b->setup_join_status()->dump() << dump_log();
  b->setup_join_cancel();
  end = b_ended();
  EXPECT_EQ(end.error, std::optional<std::string>("cancelled"));
  EXPECT_FALSE(b_hidden_folder());
  // The Photo home heard why: its pairing is open again, for another try.
  EXPECT_TRUE(eventually([&] {
    auto s = a_node().pairing_status();
    return s && s->state == pairing::SessionState::open &&
           s->reason == qor_net::codes::AbortReason::cancelled && !s->device;
  }));

  // A locked store: the join ends before any packet, and the Photo home
  // never sees a device.
  fake->lock();
  b.reset();
  b_dir = dir.path() / "b-locked";
  make_b({}, fake);
  start_join(open_pairing());
  end = b_ended();
  EXPECT_EQ(end.error, std::optional<std::string>("key_store_locked"));
  EXPECT_FALSE(a_node().pairing_status()->device);
}

TEST_F(JoinTest, OnFat32AMirrorIsRefusedAndTheSameFolderIsJoinedAgainAsAViewer) {
  StateSeams seams;
  seams.join_file_system = [](const fs::path&) { return std::string("fat32"); };
  make_b(std::move(seams));
  start_join(open_pairing());
  ASSERT_TRUE(eventually([&] { return b_state() == "choose_role" && a_sees_device(); }));
  // The Mirror that fits is lowered to a Viewer here.
  EXPECT_EQ(b->join_live()->proposed_role, 2);
  EXPECT_TRUE(b->join_live()->fat32);
  confirm_as(qor_record::state::Role::mirror);
  auto end = b_ended();
  EXPECT_EQ(end.error, std::optional<std::string>("fat32_4gb_limit"));
  EXPECT_FALSE(b_hidden_folder());

  // The family holds that computer as a Mirror now; another computer (keys
  // of its own) joins into the same folder as a Viewer.
  b.reset();
  b_dir = dir.path() / "b-again";
  StateSeams again;
  again.join_file_system = [](const fs::path&) { return std::string("fat32"); };
  make_b(std::move(again));
  start_join(open_pairing());
  ASSERT_TRUE(eventually([&] { return b_state() == "choose_role" && a_sees_device(); }));
  confirm_as(qor_record::state::Role::viewer);
  end = b_ended();
  EXPECT_EQ(end.state, "done") << end.error.value_or("");
  EXPECT_TRUE(b_hidden_folder());
}

TEST_F(JoinTest, ARecordFolderThatCannotBeWrittenLeavesNoHiddenFolder) {
  StateSeams seams;
  seams.record_files = [](std::string_view, const fs::path&) -> std::error_code {
    return std::make_error_code(std::errc::io_error);
  };
  make_b(std::move(seams));
  start_join(open_pairing());
  ASSERT_TRUE(eventually([&] { return b_state() == "choose_role" && a_sees_device(); }));
  confirm_as(qor_record::state::Role::viewer);
  const auto end = b_ended();
  EXPECT_EQ(end.error, std::optional<std::string>("internal"));
  EXPECT_FALSE(b_hidden_folder());
  const auto warned = log().with_message("join an existing family");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_FALSE(b->library());
}

}  // namespace
}  // namespace qor_state::testing
