// The page's pairing operations over a real Photo home node on 127.0.0.1,
// with a real computer joining it by the code exchange.

#include <gtest/gtest.h>

#include "qor/net/family/membership.hpp"
#include "qor/state/devices/pairing_devices.hpp"
#include "qor/state/devices/pairing_json.hpp"
#include "talk_support.hpp"

namespace qor_state::devices {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace pairing = qor_net::pairing;
using qor_net::testfamily::TestFamily;

// The engine with a real node and nothing else: no library, the words
// saved, no start over.
struct NodeEngine final : PairingEngine {
  // Wraps the same node that the test holds as home, so what the page does through the engine can
  // be checked on home directly.
  explicit NodeEngine(qor_net::node::Node node) : calls(std::make_shared<NodePairing>(node)) {}
  std::expected<std::shared_ptr<PairingNode>, ApiError> node() override { return calls; }
  std::optional<LibrarySize> library_size() override { return std::nullopt; }
  Moves& moves() override { return moves_; }
  bool starting_over() override { return false; }
  std::optional<std::uint8_t> recovery_words() override { return 2; }
  void refresh_folders() override {}
  void publish(std::string_view type, json data) override {
    events.push_back({{"type", type}, {"data", std::move(data)}});
  }
  // A constant will do, since no test here checks a time. The join takes its own time from the
  // fixture's clock.
  std::uint64_t now_ms() override { return 5; }

  std::shared_ptr<NodePairing> calls;
  Moves moves_;
  std::vector<json> events;
};

// The joining computer runs as a task on the fixture's runtime while the test thread plays its
// user and the page. Events come from the task over one channel and commands go to it over the
// other.
struct PageNodePairing : pairing::testing::TalkFixture {
  // Must stay above joiner_ep: members are initialised in the order of declaration, and the
  // endpoint is made from these keys.
  const qor_crypto::device::SharedDeviceKeys joiner_keys = qor_net::testfamily::device_keys(0x40);
  qor_quic::Endpoint joiner_ep = endpoint_of(*joiner_keys);
  std::optional<qor_async::mpsc::Receiver<pairing::JoinEvent>> events;
  std::optional<qor_async::mpsc::Sender<pairing::JoinCommand>> commands;
  std::optional<std::uint16_t> shown_code;

  using Result = std::expected<pairing::Joined, pairing::JoinError>;

  // Call this before code_shown() or proposes_viewer(): both dereference the channel ends that are
  // filled in here. It returns once the task is spawned, and the outcome comes later through the
  // handle, by way of finished().
  qor_async::JoinHandle<Result> join(qor_crypto::qr::PairingLink link) {
    auto [etx, erx] = qor_async::mpsc::channel<pairing::JoinEvent>(pairing::kUnbounded);
    auto [ctx, crx] = qor_async::mpsc::channel<pairing::JoinCommand>(pairing::kUnbounded);
    events.emplace(std::move(erx));
    commands.emplace(std::move(ctx));
    pairing::JoinRequest req;
    req.device_name = "Study";
    req.model = "Desktop";
    // The joiner's numbers are one below those the Photo home holds: kind 1 here is shown as
    // "computer" on the page, where a JoiningDevice has kind 2 for that. The platform below is
    // lowered by one for the same reason.
    req.kind = 1;
    req.platform = static_cast<std::uint8_t>(qor_net::testfamily::kComputerPlatform - 1);
    req.clock_ms = clock->wall_ms();
    req.free_bytes = 1'000'000'000;
    pairing::JoinInputs in{joiner_ep,
                           clock,
                           std::move(link),
                           joiner_keys->device_id(),
                           joiner_keys->x25519_public(),
                           std::move(req),
                           {},
                           {},
                           false,
                           std::move(etx),
                           std::move(crx)};
    return rt.spawn(pairing::join_full(std::move(in)));
  }
  bool code_shown() {
    return eventually([&] {
      // Drains what has arrived at each poll and drops everything but the code. The code is kept
      // in a member because an event can be received only once.
      while (auto e = events->try_recv()) {
        if (const auto* w = std::get_if<pairing::JoinEvent::Waiting>(&e->what))
          shown_code = w->code;
      }
      return shown_code.has_value();
    });
  }
  // The joining computer's user proposes a Viewer; the page waits until
  // the Photo home knows it.
  bool proposes_viewer(const qor_net::node::Node& home) {
    (void)commands->try_send(2);
    return eventually([&] {
      auto s = home.pairing_status();
      return s && s->device && s->device->proposed_role == std::optional<std::uint64_t>(3);
    });
  }
  // Two layers can fail: the task itself, which throws here because there is no Result to return,
  // and the join, whose error is left in the Result for the caller to check. EXPECT is used since
  // ASSERT can't return from a function with a value.
  Result finished(qor_async::JoinHandle<Result>& h) {
    EXPECT_TRUE(eventually([&] { return h.is_finished(); }, 30s));
    auto r = h.wait_blocking();
    if (!r) throw std::runtime_error("the join failed: " + r.error().message());
    return std::move(*r);
  }
};

TEST_F(PageNodePairing, AnOfferWhoseLinkHasNoAddressIsCancelled) {
  // A node on 127.0.0.1 alone announces no address a link may carry.
  auto home = start_home();
  NodeEngine engine(home);
  auto offer = open_pairing(engine);
  ASSERT_FALSE(offer.has_value());
  EXPECT_EQ(offer.error().status(), 500);
  EXPECT_EQ(offer.error().message(),
            qor_crypto::qr::QrError(qor_crypto::qr::QrError::Reason::no_address).message());
  // The session was opened before the link turned out to be impossible, so it exists and has to be
  // cancelled. Otherwise the home would keep an open offer that nobody was shown.
  ASSERT_TRUE(home.pairing_status().has_value());
  EXPECT_EQ(home.pairing_status()->state, pairing::SessionState::cancelled);
}

TEST_F(PageNodePairing, AComputerJoinsAndIsConfirmedFromThePage) {
  auto home = start_home();
  NodeEngine engine(home);
  auto offer = engine.calls->open_pairing();
  ASSERT_TRUE(offer.has_value());
  const std::string id = pairing_id_text(offer->id);
  auto joining = join(link_of(*offer, home));
  ASSERT_TRUE(code_shown());
  // Without this wait the session read below could come before the proposal and lack its
  // proposed_role.
  ASSERT_TRUE(proposes_viewer(home));

  auto session = pairing_session(engine, id);
  ASSERT_TRUE(session.has_value()) << session.error().body();
  EXPECT_EQ((*session)["state"], "waiting_for_user");
  // The code is a number on the joiner's side and four digits on the page: 42 would read "0042".
  EXPECT_EQ((*session)["code"], fmt::format("{:04}", *shown_code));
  EXPECT_EQ((*session)["is_move"], false);
  const json& device = (*session)["device"];
  EXPECT_EQ(device["kind"], "computer");
  EXPECT_EQ(device["device_name"], "Study");
  EXPECT_EQ(device["platform"], "linux");
  EXPECT_EQ(device["free_bytes"], 1'000'000'000);
  EXPECT_EQ(device["proposed_role"], "viewer");
  // No library here: no role options.
  EXPECT_FALSE(device.contains("role_options"));

  // No role is given, so the computer gets the one it proposed, as the member role read from the
  // record below confirms.
  auto confirmed = confirm_pairing(engine, id, {{"person_id", "family"}});
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().body();
  EXPECT_EQ((*confirmed)["state"], "done");
  EXPECT_EQ((*confirmed)["device_id"], joiner_keys->device_id().text());
  // The joiner ends in its own task, so its result has to be waited for even though the page
  // already says "done".
  auto joined = finished(joining);
  ASSERT_TRUE(joined.has_value()) << joined.error().message();
  EXPECT_EQ((*pairing_session(engine, id))["state"], "done");
  EXPECT_EQ(record.read([&](const auto& r) {
    return qor_net::family::member_role(r, joiner_keys->device_id());
  }),
            qor_record::state::Role::viewer);
  // A plain pairing announces nothing here; move.changed belongs to the confirmation of a move.
  EXPECT_TRUE(engine.events.empty());
  // Rejecting or cancelling what is done: wrong state, and a cancel that
  // changes nothing.
  EXPECT_EQ(reject_pairing(engine, id).error().status(), 409);
  EXPECT_TRUE(cancel_pairing(engine, id).has_value());
  // An id one past the offer's names no session opened here, and cancelling it still succeeds.
  EXPECT_TRUE(cancel_pairing(engine, pairing_id_text(offer->id + 1)).has_value());
}

TEST_F(PageNodePairing, TheMovesNewComputer) {
  auto home = start_home();
  NodeEngine engine(home);
  auto offer = engine.calls->open_move_pairing();
  ASSERT_TRUE(offer.has_value());
  // Opening on the node skips open_move, so the test itself has to tie the session to the move.
  // Without the id, move_status would answer "none".
  engine.moves_.set_pairing_id(offer->id);
  const std::string id = pairing_id_text(offer->id);
  auto joining = join(link_of(*offer, home));
  ASSERT_TRUE(code_shown());
  ASSERT_TRUE(proposes_viewer(home));
  auto waiting = move_status(engine).value();
  EXPECT_EQ(waiting["state"], "waiting");
  EXPECT_EQ(waiting["pairing"]["state"], "waiting_for_user");
  EXPECT_EQ(waiting["pairing"]["is_move"], true);

  // Asking for "viewer" doesn't turn this into a plain pairing: the move still goes to "copying"
  // and is announced once.
  auto confirmed = confirm_pairing(engine, id, {{"role", "viewer"}});
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().body();
  ASSERT_EQ(engine.events.size(), 1u);
  EXPECT_EQ(engine.events[0]["type"], "move.changed");
  const auto status = move_status(engine).value();
  EXPECT_EQ(status["state"], "copying");
  // The id and name come from the real joiner, its keys and its request, so this also shows that
  // they survive the code exchange.
  EXPECT_EQ(status["to_id"], joiner_keys->device_id().text());
  EXPECT_EQ(status["to_name"], "Study");
  auto joined = finished(joining);
  EXPECT_TRUE(joined.has_value());
}

}  // namespace
}  // namespace qor_state::devices
