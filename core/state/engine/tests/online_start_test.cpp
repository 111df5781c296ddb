// The node's start on 127.0.0.1: the protocols of each role, what is
// loaded and started, the install, and a start that fails.
#include <sys/socket.h>

#include <netinet/in.h>
#include <unistd.h>

#include "online_fixture.hpp"
#include "qor/net/codes/alpn.hpp"

namespace qor_state::testing {
namespace {

using qor_net::codes::Alpn;
using Strings = std::vector<std::string>;

// Names come in the iteration order of the node's handler container, so comparing the result with
// a list checks order as well as content.
std::vector<std::string> served(const qor_net::node::Node& node) {
  std::vector<std::string> out;
  for (const auto& [alpn, handler] : node.ctx()->handlers) out.emplace_back(alpn.name());
  return out;
}

// One row of the role table: role, library and app_data set up the start; asked, served and drop
// are what it must lead to; what labels the messages and names the test.
struct RoleCase {
  std::string what;
  std::uint8_t role;
  bool library;
  bool app_data;
  Strings asked;
  Strings served;  // in protocol order
  bool drop;
};

class RoleTable : public OnlineTest, public ::testing::WithParamInterface<RoleCase> {};

// Runs once per row. The library is set before the start because the start decides by it: the
// photo home row without one ends with diag as its sole protocol and no loop, while the same role
// with one also gets backup, replica and fetch.
TEST_P(RoleTable, serves_the_protocols_of_its_role_and_starts_its_loops) {
  const auto& c = GetParam();
  make_online(0x7f000001, 0, 0, c.app_data);
  if (c.library) state->set_library(open_library());

  start(c.role);

  auto n = node();
  ASSERT_TRUE(n) << c.what;
  EXPECT_EQ(asked->seen(), c.asked) << c.what;
  EXPECT_EQ(served(*n), c.served) << c.what;
  EXPECT_EQ(static_cast<bool>(n->ctx()->drop()), c.drop) << c.what;
  EXPECT_EQ(n->ctx()->library_bytes().has_value(), c.library) << c.what;
}

const Strings kLoads = {"load_moves", "load_mirrors"};
// The first list is taken by value, so appending works on a copy and kLoads stays as it is for the
// next row: with(kLoads, {"fetch"}) gives load_moves, load_mirrors, fetch.
Strings with(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Order of asking and order of serving are separate checks: the viewer row asks for fetch,
// carrier_backup, replica, yet serves backup, replica, fetch. The two photo home rows with a
// library differ in the app-data folder alone, and diag goes missing from both lists without it.
INSTANTIATE_TEST_SUITE_P(
    Roles, RoleTable,
    ::testing::Values(
        RoleCase{"photo home",
                 0,
                 true,
                 true,
                 with(kLoads, {"backup", "replica", "fetch", "diag", "drop_receiver",
                               "load_addresses", "load_path_ledger", "run_path_ledger", "run_pulls",
                               "run_carry_pulls", "run_fetch_back"}),
                 {"backup", "replica", "fetch", "diag"},
                 true},
        RoleCase{"photo home without app-data folder",
                 0,
                 true,
                 false,
                 with(kLoads, {"backup", "replica", "fetch", "drop_receiver", "load_addresses",
                               "load_path_ledger", "run_path_ledger", "run_pulls",
                               "run_carry_pulls", "run_fetch_back"}),
                 {"backup", "replica", "fetch"},
                 true},
        RoleCase{"photo home without library", 0, false, true, {"diag"}, {"diag"}, false},
        RoleCase{"mirror",
                 1,
                 true,
                 true,
                 with(kLoads, {"fetch", "replica", "load_addresses", "load_path_ledger",
                               "run_path_ledger", "run_mirror"}),
                 {"replica", "fetch"},
                 false},
        RoleCase{"mirror without library", 1, false, true, {}, {}, false},
        RoleCase{"viewer",
                 2,
                 true,
                 true,
                 with(kLoads, {"fetch", "carrier_backup", "replica", "load_addresses",
                               "load_path_ledger", "run_path_ledger", "run_viewer"}),
                 {"backup", "replica", "fetch"},
                 false},
        RoleCase{"phone role",
                 3,
                 true,
                 true,
                 with(kLoads, {"load_addresses", "load_path_ledger", "run_path_ledger"}),
                 {},
                 false},
        RoleCase{"browser role",
                 4,
                 true,
                 true,
                 with(kLoads, {"load_addresses", "load_path_ledger", "run_path_ledger"}),
                 {},
                 false}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name and wants
      // names unique in the suite, so each row needs a distinct what: "photo home without app-data
      // folder" turns into photo_home_without_app_data_folder.
      std::string name = info.param.what;
      for (auto& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST_F(OnlineTest, installs_the_node_with_this_computers_name_and_no_announcement_on_loopback) {
  make_online();
  auto generation = state->node_generation();
  EXPECT_EQ(generation.borrow(), 0u);

  start(qor_state::online::kPhotoHome);

  auto installed = state->installed_node();
  ASSERT_TRUE(installed);
  EXPECT_FALSE(installed->mdns);
  const auto& config = installed->node.ctx()->config;
  EXPECT_EQ(config.name, "Kitchen");
  EXPECT_EQ(config.features, Strings{"fetch.range"});
  EXPECT_EQ(state->node_started_ms(), static_cast<std::int64_t>(clock->wall_ms()));
  EXPECT_EQ(generation.borrow(), 1u);
  EXPECT_TRUE(state->running_node());
  EXPECT_EQ(state->device(), TestFamily::id(f.home));
  ASSERT_TRUE(state->node_family());
  EXPECT_TRUE(state->node_family()->record == record);
  const auto bound = installed->node.bound_addrs();
  ASSERT_FALSE(bound.empty());
  EXPECT_TRUE(bound.front().address().is_loopback());
}

// The network check reads the running node: its bound port and what it
// announces, always of the call; the firewall is asked about that port.
TEST_F(OnlineTest, the_network_check_tells_the_running_nodes_port) {
  // Hides the fixture member of the same name; this one gathers the ports the firewall question is
  // asked about.
  std::vector<std::uint16_t> asked;
  // Stands in for the system firewall: zone home and false as the second value, which the answer
  // below reports as blocks_now true.
  online_seams.network_firewall = [&asked](std::uint16_t port, std::span<const std::string>) {
    asked.push_back(port);
    return std::optional<qor_net::check::firewall::Reading>({"home", false});
  };
  make_online();
  EXPECT_FALSE(state->listening_now());
  start(qor_state::online::kPhotoHome);
  auto installed = state->installed_node();
  ASSERT_TRUE(installed);
  const auto listening = state->listening_now();
  ASSERT_TRUE(listening);
  EXPECT_EQ(listening->port, installed->node.bound_addrs().front().port());
  EXPECT_NE(listening->port, 0);
  EXPECT_EQ(listening->addresses.size(), installed->node.announce_addrs().size());
  EXPECT_FALSE(state->mdns_registered_now());  // no announcement on loopback
  const auto answer = state->network_diagnostics(false);
  EXPECT_EQ(answer["listening"]["port"], listening->port);
  EXPECT_EQ(answer["listening"]["addresses"], listening->addresses);
  EXPECT_EQ(asked, std::vector<std::uint16_t>{listening->port});
  EXPECT_EQ(answer["firewall"]["kind"], "firewalld");
  EXPECT_EQ(answer["firewall"]["zone"], "home");
  EXPECT_EQ(answer["firewall"]["blocks_now"], true);
  // The listening_now calls above do not count as cache reads; the one diagnostics call does.
  EXPECT_EQ(state->network_cache()->reads(), 1u);
}

TEST_F(OnlineTest, the_fixed_port_wins_over_the_default_one) {
  EngineStateConfig c;
  c.computer_name = "Den";
  c.node.bind_ipv4 = 0x0a000102;
  c.node.port = 47801;
  c.node.fixed_port = 50123;
  c.node.further_ports = 7;
  c.node.node_switch = false;
  auto s = EngineState::create(std::move(c));
  const auto config = qor_state::online::node_config(*s);
  EXPECT_EQ(config.ipv4, (std::array<std::uint8_t, 4>{10, 0, 1, 2}));
  EXPECT_EQ(config.port, 50123);
  EXPECT_EQ(config.tries, 7);
  EXPECT_FALSE(config.ipv6);
  EXPECT_EQ(config.name, "Den");
  EXPECT_EQ(qor_state::online::announced_port({}), 0);
}

TEST_F(OnlineTest, a_second_start_replaces_the_node_and_raises_the_generation) {
  make_online();
  auto generation = state->node_generation();
  start(qor_state::online::kPhotoHome);
  auto first = node();
  ASSERT_TRUE(first);
  auto first_closed = first->finished();

  // The earlier node is released; a node nobody holds ends its loop
  // once closed, so close it as its owner would.
  run(first->shutdown_within(std::chrono::seconds(10)));
  start(qor_state::online::kMirror);
  auto second = node();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*first == *second);
  // One raise per installed node: 0 before, 1 after the first start, 2 now. Closing the first node
  // did not add to it.
  EXPECT_EQ(generation.borrow(), 2u);
  EXPECT_EQ(served(*second), (Strings{}));  // no library: a Mirror serves nothing
}

// The node's ports all held by others: nothing is installed and nothing
// follows from the start.
TEST_F(OnlineTest, a_start_on_taken_ports_installs_nothing) {
  // With further at 20 the loop's inclusive bound takes 21 ports, 47801 to 47821, the whole range
  // handed to make_online. Leaving one free would let the node bind there.
  constexpr std::uint16_t first_port = 47801;
  constexpr std::uint16_t further = 20;
  std::vector<int> held;
  for (std::uint16_t p = first_port; p <= first_port + further; ++p) {
    // Datagram sockets, since a TCP listener on the same number would not keep a UDP port from
    // being bound.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      // GTEST_SKIP returns from the test, so the sockets held so far have to be closed before it.
      for (int h : held) ::close(h);
      GTEST_SKIP() << "port " << p << " is in use on this machine";
    }
    held.push_back(fd);
  }
  make_online(0x7f000001, first_port, further);
  auto generation = state->node_generation();

  start(qor_state::online::kPhotoHome);

  // Closed before the checks, because a failing ASSERT returns and would leave them open.
  for (int h : held) ::close(h);
  EXPECT_FALSE(state->installed_node());
  EXPECT_FALSE(state->running_node());
  EXPECT_FALSE(state->node_started_ms());
  EXPECT_EQ(generation.borrow(), 0u);
  const auto warned = qor_testkit::LogCapture::get().with_message(qor_state::online::kStartFailed);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_FALSE(warned[0].fields.at("error").empty());
  // No watch runs: a record change and a pairing publish nothing.
  record.notify(f.write(f.home, {TestFamily::removal(TestFamily::id(f.phone))}), std::nullopt);
  // That nothing is published can only be seen by waiting a while; an immediate look could come
  // before a running watch has reacted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(events().empty());
  // diag alone: it is asked for even when the ports cannot be bound, and no loop is started
  // afterwards.
  EXPECT_EQ(asked->seen(), Strings{"diag"});
}

}  // namespace
}  // namespace qor_state::testing
