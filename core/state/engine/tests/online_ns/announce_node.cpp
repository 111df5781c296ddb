// Starts a Photo home's node through the engine state's start, bound to
// 0.0.0.0, and keeps it announced until its input closes. Prints
// "port N" (the node's first bound port) and "announced N" (the port the
// advertiser was given). With --unbound the node is taken to have no bound
// address.
#include <iostream>
#include <string>

#include "qor/api/events/bus.hpp"
#include "qor/async/runtime.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/online.hpp"

int main(int argc, char** argv) {
  using namespace qor_state;
  const bool unbound = argc > 1 && std::string(argv[1]) == "--unbound";
  qor_async::Runtime rt{{.workers = 2}};
  qor_net::testfamily::TestFamily f;
  qor_net::shared::SharedRecord record{f.record_for(qor_net::testfamily::TestFamily::id(f.home))};

  qor_engine::EngineStateConfig c;
  c.clock = qor_clock::SystemClock::shared();
  c.computer_name = "Kitchen";
  c.events = std::make_shared<qor_api::events::EventBus>(c.clock);
  c.node.bind_ipv4 = 0;
  c.node.port = 47801;
  c.node.further_ports = 20;
  c.node.node_switch = false;
  auto state = EngineState::create(std::move(c));
  auto parts = qor_state::online::online_parts();
  auto announced = std::make_shared<std::uint16_t>(0);
  parts.mdns = [announced](qor_net::sdmdns::MdnsAdvertiseConfig config) {
    *announced = config.port;
    return std::optional(qor_net::sdmdns::MdnsAdvertiser::start(std::move(config), true));
  };
  if (unbound) {
    parts.bound_addrs = [](const qor_net::node::Node&) {
      return std::vector<qor_quic::SocketAddr>{};
    };
  }
  state->online().set_parts(std::move(parts));

  auto started = rt.spawn(qor_state::online::start_node_and_mdns(state, f.home_keys, record,
                                                                 qor_state::online::kPhotoHome))
                     .wait_blocking();
  auto installed = state->installed_node();
  if (!started || !installed) {
    std::cout << "no node" << std::endl;
    return 1;
  }
  std::cout << "port " << qor_state::online::announced_port(installed->node.bound_addrs()) << "\n"
            << "announced " << *announced << "\n"
            << "advertiser " << (installed->mdns ? "yes" : "no") << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  auto old = state->take_node();
  (void)rt.spawn(old->node.shutdown_within(std::chrono::seconds(10))).wait_blocking();
  old.reset();
  std::cout << "stopped" << std::endl;
  return 0;
}
