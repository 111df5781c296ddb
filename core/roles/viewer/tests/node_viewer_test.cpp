// A Viewer's round over its real node and library with a Photo home node
// serving the replica protocol from its own library, both on 127.0.0.1.
// The nodes dial in real time; the round's own clock is a ManualClock.

#include "qor/roles/viewer/node_viewer.hpp"

#include <gtest/gtest.h>

#include "on_demand_fixture.hpp"
#include "qor/net/codes/alpn.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/testfamily/loopback.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/roles/viewer_kept/kept.hpp"
#include "qor/transfer/fetch/fetch.hpp"
#include "qor/transfer/fetch/library_source.hpp"
#include "qor/transfer/replica/handler.hpp"

namespace node_viewer_test {
namespace {

using namespace library_test;
using namespace qor_roles::viewer;
using namespace std::chrono_literals;
using qor_net::node::Node;
using qor_net::testfamily::TestFamily;
namespace replica = qor_transfer::replica;
namespace fetch_svc = qor_transfer::fetch;

// The Photo home has no albums to tell of.
class NoAlbums final : public fetch_svc::AlbumProvider {
 public:
  std::uint64_t version() const override { return 0; }
  fetch_svc::SourceResult<std::vector<fetch_svc::AlbumItem>> albums() const override {
    // An empty list is a successful answer, not a failure, so a caller sees a Photo home that
    // simply has no albums.
    return std::vector<fetch_svc::AlbumItem>{};
  }
  std::optional<std::vector<std::pair<Hash32, bool>>> album_photos(
      const std::string&) const override {
    return std::nullopt;
  }
  std::vector<std::string> albums_of(const Hash32&) const override { return {}; }
  std::optional<fetch_svc::GlobeData> globe(
      const std::optional<qor_record::ids::PersonId>&) const override {
    return std::nullopt;
  }
};

// Two nodes run on the base fixture's runtime: one serves the Photo home's library, the other
// dials it for the Viewer's library. Tests start from viewer_node and look at the outcome in lib
// and live.
class NodeViewerTest : public viewer_test::OnDemandFetchTest {
 protected:
  void SetUp() override {
    // The base opens the Photo home's library, which both handlers below are built on, so it has
    // to run first.
    OnDemandFetchTest::SetUp();
    auto system = qor_clock::SystemClock::shared();
    auto handler =
        std::make_shared<replica::ReplicaHandler>(replica::role::photo_home, *home, system);
    // Originals on demand come over fetch, the catalogue over replica.
    auto fetching = std::make_shared<fetch_svc::FetchHandler>(
        std::make_shared<fetch_svc::LibrarySource>(*home, std::make_shared<NoAlbums>()), system);
    qor_net::node::Handlers handlers{{qor_net::codes::Alpn::replica, handler},
                                     {qor_net::codes::Alpn::fetch, fetching}};
    auto h = rt.block_on(Node::start_with(
        qor_net::testfamily::loopback_node("Photo home"), std::move(handlers), f.home_keys,
        qor_net::shared::SharedRecord{f.record_for(TestFamily::id(f.home))}, system));
    // The Viewer's node gets no handlers: it only asks, and serves nothing.
    auto v = rt.block_on(Node::start_with(
        qor_net::testfamily::loopback_node("Viewer"), {}, f.viewer_keys,
        qor_net::shared::SharedRecord{f.record_for(TestFamily::id(f.viewer))}, system));
    // Each result has two layers, the runtime's own and the node's start. If this fails, the test
    // body is skipped but TearDown still runs, which is why it checks each node before shutting it
    // down.
    ASSERT_TRUE(h && *h && v && *v);
    home_node.emplace(std::move(**h));
    viewer_node.emplace(std::move(**v));
    // The addresses are known only once the Photo home's node is bound, so the Viewer learns them
    // after both have started.
    for (const auto& a : home_node->bound_addrs()) {
      viewer_node->ctx()->addresses.learn(TestFamily::id(f.home), qor_net::endpoint::to_book(a), 2,
                                          system->wall_ms());
    }
  }
  void TearDown() override {
    // The nodes go before the base's TearDown, which shuts down the runtime that block_on needs
    // here and closes the library the handlers serve from. The time limit keeps a stuck connection
    // from holding up the tests.
    for (auto* n : {&viewer_node, &home_node}) {
      if (*n) (void)rt.block_on((*n)->shutdown_within(10s));
    }
    viewer_node.reset();
    home_node.reset();
    OnDemandFetchTest::TearDown();
  }

  TestFamily f;
  std::optional<Node> home_node;
  std::optional<Node> viewer_node;
  // The base's members are built first, so clock is ready when this initializer uses it.
  std::shared_ptr<qor_api::events::EventBus> bus =
      std::make_shared<qor_api::events::EventBus>(clock);
};

TEST_F(NodeViewerTest, ARoundTakesTheCatalogueAndFetchesTheKeptPhotos) {
  const auto homes = photo_homes(*viewer_node);
  ASSERT_EQ(homes.size(), 1U);
  EXPECT_EQ(homes[0].first, TestFamily::id(f.home));

  const Hash32 kept_photo = home_photo("a kept photo on the Photo home");
  home_photo("another photo on the Photo home");
  qor_roles::viewer_kept::Kept kept_list;
  kept_list.keep_photos(std::vector<Hash32>{kept_photo});
  // The round is handed only the library and the environment, so the kept list has to be saved
  // there for the round to find it. The fixture's own kept set serves handles() and plays no part
  // here.
  ASSERT_TRUE(kept_list.save(*lib).has_value());

  ViewerEnv env{live, bus, clock};
  auto round = node_viewer_round(*viewer_node, *lib, env);
  EXPECT_EQ(round->role_of(round->device()), Role::viewer);
  // The outcome has three layers: whether the runtime finished the round, whether the round
  // failed, and the round's own yes or no. The checks below open them in that order.
  const auto out = rt.block_on(viewer_round(env, *round, homes[0].first, homes[0].second));
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->has_value()) << out->error().message();
  EXPECT_TRUE(**out);
  const Live after = live.live();
  EXPECT_EQ(after.state, "up_to_date");
  EXPECT_EQ(after.passes, 1U);
  // Both photos are in the Viewer's catalogue without a preview, so both small previews are
  // fetched, although only one photo is kept.
  EXPECT_EQ(after.round_report.small_previews, 2U);
  // The kept photo's original is in the cache of opened originals.
  const auto here = lib->local_original(kept_photo);
  // The first check says that the lookup worked, the second that it found a file.
  ASSERT_TRUE(here.has_value());
  EXPECT_TRUE(here->has_value());
}

}  // namespace
}  // namespace node_viewer_test
