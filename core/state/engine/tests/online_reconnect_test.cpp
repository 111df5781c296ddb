// First start's reconnect code reads the node the start put in place.
#include "online_fixture.hpp"
#include "qor/api/routes_setup/first_start.hpp"

namespace qor_state::testing {
namespace {

// Asks the same host for the reconnect node before and after the start: first it gets a 412 and no
// family, then a node with the home's device id and the running node's family.
TEST_F(OnlineTest, the_reconnect_code_reads_the_running_node) {
  make_online();
  // Taken before the start and used again after it, so the host has to notice a node installed
  // later.
  auto host = qor_api::routes_setup::engine_host(state);
  EXPECT_FALSE(host->family_created());
  EXPECT_EQ(host->reconnect_node().error().status(), 412);

  start(qor_state::online::kPhotoHome);

  EXPECT_TRUE(host->family_created());
  auto reconnect = host->reconnect_node();
  // An ASSERT, because the checks below dereference the result.
  ASSERT_TRUE(reconnect) << reconnect.error().message();
  const auto running = node();
  ASSERT_TRUE(running);
  const auto ctx = running->ctx();
  EXPECT_EQ((*reconnect)->device_id(), TestFamily::id(f.home));
  EXPECT_EQ((*reconnect)->family_id(), ctx->family);
  EXPECT_EQ((*reconnect)->member_role(), std::optional<std::uint8_t>(0));
  EXPECT_EQ((*reconnect)->announce_addrs().size(), running->announce_addrs().size());
  EXPECT_TRUE(host->finish_step());
}

}  // namespace
}  // namespace qor_state::testing
