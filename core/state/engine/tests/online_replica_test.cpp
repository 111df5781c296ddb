// The replica protocol as the node's start serves it: another Photo home's
// engine state on 127.0.0.1 asks this one, over "qor/replica/1" in the
// fetch-back scope, which of its photos it holds, as a computer lowering
// its own role does.
#include "online_fixture.hpp"
#include "qor/library/scan/listing.hpp"
#include "qor/net/codes/alpn.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/session/dial.hpp"
#include "qor/transfer/replica/confirm.hpp"
#include "qor/transfer/replica_msg/replica_msg.hpp"

namespace qor_state::testing {
namespace {

using qor_net::codes::Alpn;
using qor_net::node::Node;
using qor_record::ids::Hash32;

Hash32 foreign() {
  Hash32 h;
  h.bytes.fill(0x30);
  return h;
}

struct ServingCase {
  std::string what;
  std::uint8_t role;
  // Whether it answers; else it refuses the session.
  bool answers;
};

class ReplicaServing : public OnlineTest, public ::testing::WithParamInterface<ServingCase> {
 protected:
  void SetUp() override {
    OnlineTest::SetUp();
    f.write(f.root,
            {f.device_added(f.root, asker_keys->signing_key(), qor_net::testfamily::kPhotoHome)});
    record = qor_net::shared::SharedRecord{f.record_for(TestFamily::id(f.home))};
  }

  void TearDown() override {
    if (asker) {
      if (auto old = asker->take_node()) run(old->node.shutdown_within(std::chrono::seconds(10)));
    }
    OnlineTest::TearDown();
  }

  // This engine state's library holding three photos, found by a scan.
  void hold_photos() {
    auto library = person_library();
    for (int n = 0; n < 3; ++n)
      put("Sam/p" + std::to_string(n) + ".jpg", jpeg_like(std::to_string(n)));
    auto scanned = library.scan(qor_library::scan::Scope::all());
    ASSERT_TRUE(scanned.has_value()) << scanned.error().debug();
    auto items = library.replica_items();
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 3u);
    for (const auto& item : *items) held.push_back(item.hash);
    state->set_library(library);
  }

  void make_serving() {
    state = loopback_engine("Kitchen", app_data);
    state->online().set_parts(parts());
  }

  // The other Photo home's engine state, with no library of its own.
  Node start_asker() {
    asker = loopback_engine("Study", std::nullopt);
    asker->online().set_parts(qor_state::online::online_parts());
    run(qor_state::online::start_node_and_mdns(
        asker, asker_keys,
        qor_net::shared::SharedRecord{f.record_for(TestFamily::id(asker_keys->signing_key()))},
        qor_state::online::kPhotoHome));
    auto installed = asker->installed_node();
    if (!installed) throw std::runtime_error("the asking node did not start");
    return installed->node;
  }

  std::expected<std::set<Hash32>, qor_transfer::replica::PullError> ask(
      Node from, std::vector<Hash32> hashes) {
    for (const auto& a : node()->bound_addrs()) {
      from.ctx()->addresses.learn(TestFamily::id(f.home), qor_net::endpoint::to_book(a), 2,
                                  qor_clock::SystemClock::shared()->wall_ms());
    }
    return run([](Node from, qor_record::ids::DeviceId to, std::vector<Hash32> hashes)
                   -> boost::asio::awaitable<
                       std::expected<std::set<Hash32>, qor_transfer::replica::PullError>> {
      auto session = co_await qor_net::session::dial(*from.ctx(), to, Alpn::replica);
      if (!session) throw std::runtime_error("the dial failed: " + session.error().message());
      co_return co_await qor_transfer::replica::confirm_held_scope(
          std::move(*session), std::move(hashes), qor_transfer::replica_msg::scope::fetch_back);
    }(from, TestFamily::id(f.home), std::move(hashes)));
  }

  const qor_crypto::device::SharedDeviceKeys asker_keys = qor_net::testfamily::device_keys(0x06);
  std::shared_ptr<EngineState> asker;
  std::vector<Hash32> held;
};

TEST_P(ReplicaServing, answers_which_asked_photos_it_holds) {
  const auto& c = GetParam();
  make_serving();
  hold_photos();
  start(c.role);
  ASSERT_TRUE(node());
  const Node from = start_asker();

  // Two of its photos and a foreign one asked; the third is not asked
  // about and so not named.
  const auto answer = ask(from, {held[0], held[1], foreign()});
  if (c.answers) {
    ASSERT_TRUE(answer.has_value()) << c.what << ": " << answer.error().message();
    EXPECT_EQ(*answer, (std::set<Hash32>{held[0], held[1]})) << c.what;
  } else {
    EXPECT_FALSE(answer.has_value()) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Roles, ReplicaServing,
                         ::testing::Values(ServingCase{"photo home", qor_state::online::kPhotoHome,
                                                       true},
                                           ServingCase{"mirror", qor_state::online::kMirror, true},
                                           ServingCase{"viewer: no fetch-back from here",
                                                       qor_state::online::kViewer, false}),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace qor_state::testing
