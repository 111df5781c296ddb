// Lowering this computer's own role over the real engine: Photo home A's
// engine state with its node on 127.0.0.1, another Photo home B and a
// Mirror C as nodes serving the replica protocol over what they hold. A's
// photos are held half by B, half by C.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "computer_plan_fixture.hpp"
#include "node_support.hpp"
#include "qor/api/events/bus.hpp"
#include "qor/api/routes_computers/routes.hpp"
#include "qor/async/runtime.hpp"
#include "qor/clock/clock.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/session/dial.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/state/computers/engine_lower.hpp"
#include "qor/state/engine/online.hpp"
#include "qor/testkit/command.hpp"
#include "serve_fixture.hpp"
#include "served.hpp"

namespace {

namespace tf = qor_net::testfamily;
namespace sc = qor_state::computers;
namespace real = qor_state::online;
using qor_net::codes::Alpn;
using qor_net::node::Node;
using qor_net::shared::SharedRecord;
using qor_state::EngineState;
using tf::TestFamily;

class EngineLower : public computer_test::MirrorLibraryTest {
 protected:
  void SetUp() override {
    me = TestFamily::id(f.home);
    role = "photo_home";
    MirrorLibraryTest::SetUp();
    f.write(f.root, {f.device_added(f.root, b_keys->signing_key(), tf::kPhotoHome)});
    open();
    for (std::uint32_t i = 0; i < 6; ++i)
      put("Mum/p" + std::to_string(i) + ".png", computer_test::picture(i));
    scan();
    auto items = lib->replica_items();
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 6u);
    for (const auto& item : *items) hashes.push_back(item.hash);
  }

  void TearDown() override {
    if (state) {
      if (auto old = state->take_node()) run(old->node.shutdown_within(std::chrono::seconds(10)));
    }
    for (auto& n : holders) run(n.shutdown_within(std::chrono::seconds(10)));
  }

  template <class T>
  T run(qor_async::asio::awaitable<T> a) {
    auto r = rt.spawn(std::move(a)).wait_blocking();
    if (!r) throw std::runtime_error("the task failed");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // A holder node serving the replica protocol over the photos it holds;
  // a Photo home asking is answered from the originals listed.
  Node holder(const qor_crypto::device::SharedDeviceKeys& keys, std::uint8_t serving_role,
              std::vector<qor_record::ids::Hash32> held) {
    auto source = std::make_shared<replica_test::TestSource>();
    for (const auto& h : held) source->originals[h] = "/listed/but/never/read";
    auto handler =
        std::make_shared<qor_transfer::replica::ReplicaHandler>(serving_role, source, system);
    auto n = run(Node::start_with(
        qor_net::node::testing::loopback_config(), {{Alpn::replica, handler}}, keys,
        SharedRecord{f.record_for(TestFamily::id(keys->signing_key()))}, system));
    if (!n) throw std::runtime_error(n.error().message());
    holders.push_back(*n);
    return *n;
  }

  static void learn(const Node& at, const Node& of) {
    for (const auto& a : of.bound_addrs()) {
      at.ctx()->addresses.learn(of.ctx()->device, qor_net::endpoint::to_book(a), 2,
                                qor_clock::SystemClock::shared()->wall_ms());
    }
  }

  // A's engine state with its library and a node of the Photo home role.
  void start_a() {
    qor_state::EngineStateConfig c;
    c.clock = state_clock;
    c.app_version = "1.2.3";
    c.computer_name = "A";
    c.app_data = dir.path() / "app-data";
    c.events = bus;
    c.node.bind_ipv4 = 0x7f000001;
    c.node.port = 0;
    c.node.node_switch = false;
    qor_state::StateSeams seams;
    seams.transport_clock = system;
    state = EngineState::create(std::move(c), std::move(seams));
    auto parts = real::online_parts();
    parts.load_keys = [this](std::shared_ptr<EngineState>)
        -> qor_async::asio::awaitable<
            std::expected<qor_crypto::device::SharedDeviceKeys, std::string>> {
      co_return f.home_keys;
    };
    state->online().set_parts(parts);
    state->set_library(*lib);
    a_record.emplace(f.record_for(TestFamily::id(f.home)));
    run(real::start_node_and_mdns(state, f.home_keys, *a_record, real::kPhotoHome));
    ASSERT_TRUE(state->installed_node());
  }

  Node a_node() const { return state->installed_node()->node; }

  // B holding the first half of A's photos, C the second, and A started
  // knowing where both are.
  std::pair<Node, Node> start_with_b_and_c() {
    const std::vector<qor_record::ids::Hash32> first(hashes.begin(), hashes.begin() + 3),
        second(hashes.begin() + 3, hashes.end());
    Node b = holder(b_keys, qor_transfer::replica::role::photo_home, first);
    Node c = holder(f.mirror_keys, qor_transfer::replica::role::mirror, second);
    start_a();
    learn(a_node(), b);
    learn(a_node(), c);
    return {b, c};
  }

  // The lowering, the state's clock let on in small steps while the old
  // node closes under a loaded machine.
  std::expected<nlohmann::json, qor_api::errors::ApiError> lower(const char* to) {
    auto h = rt.spawn(sc::lower_own_role(state, nlohmann::json{{"role", to}}));
    for (int i = 0; i < 60000 && !h.is_finished(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (i % 200 == 199) state_clock->advance(std::chrono::milliseconds(100));
    }
    auto r = std::move(h).wait_blocking();
    if (!r) throw std::runtime_error("the lowering task failed");
    return std::move(*r);
  }

  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    while (auto e = events_rx.try_recv()) out.emplace_back((*e)->type, (*e)->data);
    return out;
  }

  qor_async::Runtime rt{{.workers = 2, .blocking_threads = 2}};
  TestFamily f;
  const qor_crypto::device::SharedDeviceKeys b_keys = tf::device_keys(0x06);
  qor_clock::SharedClock system = qor_clock::SystemClock::shared();
  std::shared_ptr<qor_clock::ManualClock> state_clock = [] {
    auto c = qor_clock::ManualClock::shared();
    c->set_wall_ms(computer_test::real_now_ms());
    return c;
  }();
  std::shared_ptr<qor_api::events::EventBus> bus =
      std::make_shared<qor_api::events::EventBus>(state_clock);
  qor_api::events::Receiver events_rx = bus->subscribe();
  // Made once B is in the family.
  std::optional<SharedRecord> a_record;
  std::shared_ptr<EngineState> state;
  std::vector<Node> holders;
  std::vector<qor_record::ids::Hash32> hashes;
};

TEST_F(EngineLower, APhotoHomeBecomesAMirrorOnceBAndCHoldItsPhotos) {
  const Node b = start_with_b_and_c().first;
  const auto a_id = TestFamily::id(f.home);

  auto r = lower("mirror");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (nlohmann::json{{"role", "mirror"}, {"state", "done"}}));

  // B's record took A's role change as A signed it, read by Python's
  // cbor2: type 4, body {0: A, 1: 2}, no certificate.
  const bool b_holds = b.ctx()->record.read([&](const qor_record::record::FamilyRecord& record) {
    return qor_net::family::member_role(record, a_id) == qor_record::state::Role::mirror;
  });
  EXPECT_TRUE(b_holds);
  std::vector<std::uint8_t> change;
  b.ctx()->record.read([&](const qor_record::record::FamilyRecord& record) {
    for (const auto& e : record.log(a_id)) {
      if (e.type() == 4) change.assign(e.bytes().begin(), e.bytes().end());
    }
  });
  ASSERT_FALSE(change.empty());
  const auto entry_file = dir.path() / "change.cbor";
  qor_testkit::write_file(entry_file, std::string(change.begin(), change.end()));
  const std::string check =
      "import cbor2,sys; e=cbor2.loads(open(sys.argv[1],'rb').read()); "
      "sys.exit(0 if e[6] == 4 and e[7] == {0: bytes.fromhex(sys.argv[2]), 1: 2} else 1)";
  const std::string a_hex = [&] {
    std::string out;
    for (const auto byte : a_id.bytes) out += fmt::format("{:02x}", byte);
    return out;
  }();
  auto read_back = qor_testkit::run_command("/usr/bin/python3 -c \"" + check + "\" " +
                                            computer_test::q(entry_file) + " " + a_hex);
  EXPECT_EQ(read_back.status, 0) << read_back.err;

  // family.json says so, and the new node answers a dial.
  auto role_file = qor_testkit::run_command("jq -r .role " + computer_test::q(paths.family_json));
  EXPECT_EQ(role_file.out, "mirror\n") << role_file.err;
  ASSERT_TRUE(state->installed_node());
  learn(b, a_node());
  auto dialled = run([&]() -> qor_async::asio::awaitable<bool> {
    auto s = co_await qor_net::session::dial(*b.ctx(), a_id, Alpn::replica);
    co_return s.has_value();
  }());
  EXPECT_TRUE(dialled);
  // The record watch may tell the same change too; the lowering's own
  // event is there whatever the order.
  const std::pair<std::string, nlohmann::json> changed{"device.changed",
                                                       {{"device_id", a_id.text()}}};
  const auto seen = events();
  EXPECT_TRUE(std::ranges::find(seen, changed) != seen.end());
}

// The route through every layer of the local API: what the lowering
// refuses changes nothing, and the lowering itself answers 202.
TEST_F(EngineLower, TheRouteAnswersTheLoweringAndItsRefusals) {
  start_with_b_and_c();
  qor_api::testing::Served api(
      [](qor_api::server::Router& r) { qor_api::routes_computers::add_routes(r); },
      qor_api::server::AppState{state, bus, nullptr, {}});

  struct Refusal {
    std::string what;
    std::optional<std::string> body;
    int status;
    nlohmann::json error;  // the fields of "error" the case checks
  };
  const std::vector<Refusal> refusals = {
      {"no body", std::nullopt, 400, {{"code", "bad_request"}}},
      {"not JSON", "{\"role\": ", 400, {{"code", "bad_request"}}},
      {"the same role",
       R"({"role": "photo_home"})",
       403,
       {{"code", "role_not_allowed"}, {"message", "a computer may give itself fewer rights only"}}},
      {"a role word in capitals", R"({"role": "Viewer"})", 422, {{"code", "validation_failed"}}},
      {"a role number", R"({"role": 3})", 422, {{"code", "validation_failed"}}},
      {"no role", R"({})", 422, {{"code", "validation_failed"}}},
  };
  for (const auto& refusal : refusals) {
    const auto r = api.call("POST", "/api/v1/this-computer/role", refusal.body);
    EXPECT_EQ(r.status, refusal.status) << refusal.what << ": " << r.body.dump();
    for (const auto& [key, value] : refusal.error.items())
      EXPECT_EQ(r.body["error"][key], value) << refusal.what << ": " << r.body.dump();
  }
  EXPECT_EQ(nlohmann::json::parse(qor_testkit::read_file(paths.family_json))["role"], "photo_home");

  // The role options the page offers before the choice: this computer's
  // role and room, every role with its need.
  const auto options = api.call("GET", "/api/v1/this-computer/role-options");
  ASSERT_EQ(options.status, 200) << options.body.dump();
  EXPECT_EQ(options.body["current"], "photo_home");
  EXPECT_TRUE(options.body["free_bytes"].is_number_unsigned()) << options.body.dump();
  EXPECT_TRUE(options.body["library_bytes"].is_number_unsigned()) << options.body.dump();
  ASSERT_TRUE(options.body["options"].is_array()) << options.body.dump();
  EXPECT_FALSE(options.body["options"].empty());

  // The lowering itself, the state's clock let on while the old node
  // closes.
  std::atomic<bool> answered{false};
  std::thread nudge([&] {
    for (int i = 0; i < 60000 && !answered; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (i % 200 == 199) state_clock->advance(std::chrono::milliseconds(100));
    }
  });
  const auto r = api.call("POST", "/api/v1/this-computer/role", R"({"role": "mirror"})");
  answered = true;
  nudge.join();
  EXPECT_EQ(r.status, 202) << r.body.dump();
  EXPECT_EQ(r.body, (nlohmann::json{{"role", "mirror"}, {"state", "done"}}));
  EXPECT_EQ(nlohmann::json::parse(qor_testkit::read_file(paths.family_json))["role"], "mirror");
  EXPECT_EQ(api.call("GET", "/api/v1/this-computer/role-options").body["current"], "mirror");
  // A's new node was started on the API's runtime: it closes while that
  // runtime is still there.
  if (auto old = state->take_node()) run(old->node.shutdown_within(std::chrono::seconds(10)));
}

TEST_F(EngineLower, WithEveryHolderOfflineEveryPhotoIsTheOnlyCopy) {
  start_a();
  // B and C are in the family, but no address of either is known.
  auto r = lower("mirror");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status(), 409);
  EXPECT_EQ(*r.error().details(),
            (nlohmann::json{{"reason", "only_copy"}, {"photos", hashes.size()}}));
  EXPECT_EQ(nlohmann::json::parse(qor_testkit::read_file(paths.family_json))["role"], "photo_home");
}

TEST_F(EngineLower, WithTheMirrorOfflineItsHalfIsTheOnlyCopy) {
  const std::vector<qor_record::ids::Hash32> first(hashes.begin(), hashes.begin() + 3);
  Node b = holder(b_keys, qor_transfer::replica::role::photo_home, first);
  start_a();
  learn(a_node(), b);
  // C has no address here: it is offline.

  auto r = lower("mirror");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status(), 409);
  EXPECT_EQ(*r.error().details(), (nlohmann::json{{"reason", "only_copy"}, {"photos", 3}}));
  EXPECT_EQ(a_record->read([&](const qor_record::record::FamilyRecord& record) {
    return qor_net::family::member_role(record, TestFamily::id(f.home));
  }),
            qor_record::state::Role::photo_home);
  EXPECT_EQ(nlohmann::json::parse(qor_testkit::read_file(paths.family_json))["role"], "photo_home");
}

}  // namespace
