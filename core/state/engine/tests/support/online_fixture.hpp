#pragma once
// An engine state of a real family's Photo home whose node binds 127.0.0.1,
// the node's parts noting what they are asked, and a runtime to start the
// node on.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "qor/api/events/bus.hpp"
#include "qor/async/runtime.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/state/engine/online.hpp"
#include "qor/testkit/log_capture.hpp"
#include "state_fixture.hpp"

namespace qor_state::testing {

using qor_net::testfamily::TestFamily;

class OnlineTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    qor_testkit::LogCapture::get().clear();
  }
  void TearDown() override {
    if (state) stop_node();
  }

  // `port` 0: a port the system chooses; `tries` further ports after it.
  std::shared_ptr<EngineState> make_online(std::uint32_t bind = 0x7f000001, std::uint16_t port = 0,
                                           std::uint16_t tries = 0, bool app_data_known = true) {
    EngineStateConfig c;
    c.clock = clock;
    c.app_version = "1.2.3";
    c.computer_name = "Kitchen";
    if (app_data_known) c.app_data = app_data;
    c.events = bus;
    c.node.bind_ipv4 = bind;
    c.node.port = port;
    c.node.further_ports = tries;
    c.node.node_switch = false;
    state = EngineState::create(std::move(c), std::move(online_seams));
    state->online().set_parts(parts());
    return state;
  }
  // Given to the next make_online.
  StateSeams online_seams;

  // An engine state named `name` on the clock `on` (the test's when none)
  // whose node binds 127.0.0.1 on a port from the kernel and runs its QUIC
  // on the system clock: a handshake between two engines needs time to pass.
  std::shared_ptr<EngineState> loopback_engine(
      std::string name, std::optional<fs::path> app,
      std::shared_ptr<qor_clock::ManualClock> on = nullptr) {
    EngineStateConfig c;
    c.clock = on ? std::move(on) : clock;
    c.app_version = "1.2.3";
    c.computer_name = std::move(name);
    c.app_data = std::move(app);
    c.events = bus;
    c.node.bind_ipv4 = 0x7f000001;
    c.node.port = 0;
    c.node.node_switch = false;
    StateSeams seams;
    seams.transport_clock = qor_clock::SystemClock::shared();
    return EngineState::create(std::move(c), std::move(seams));
  }

  qor_state::online::OnlineParts parts() {
    auto p = qor_state::online::online_parts(asked);
    p.photos_arrived = [this] { ++woken; };
    p.load_keys = [this](std::shared_ptr<EngineState>)
        -> boost::asio::awaitable<
            std::expected<qor_crypto::device::SharedDeviceKeys, std::string>> {
      co_return restart_keys;
    };
    return p;
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    auto r = rt.spawn(std::move(a)).wait_blocking();
    if (!r) throw std::runtime_error("the task failed");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  void start(std::uint8_t role) {
    run(qor_state::online::start_node_and_mdns(state, f.home_keys, record, role));
  }

  std::optional<qor_net::node::Node> node() const {
    auto installed = state->installed_node();
    if (!installed) return std::nullopt;
    return installed->node;
  }

  void stop_node() {
    if (auto old = state->take_node()) {
      run(old->node.shutdown_within(std::chrono::seconds(10)));
    }
  }

  // The events published so far on the bus, as (type, data).
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (;;) {
      auto e = events_rx.try_recv();
      if (!e) break;
      out.emplace_back((*e)->type, (*e)->data);
    }
    return out;
  }

  // Waits (in real time, bounded) until `n` events came.
  std::vector<std::pair<std::string, nlohmann::json>> wait_events(std::size_t n) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (int i = 0; i < 500 && out.size() < n; ++i) {
      auto more = events();
      out.insert(out.end(), more.begin(), more.end());
      if (out.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  qor_async::Runtime rt{{.workers = 2}};
  TestFamily f;
  qor_net::shared::SharedRecord record{f.record_for(TestFamily::id(f.home))};
  std::shared_ptr<qor_api::events::EventBus> bus =
      std::make_shared<qor_api::events::EventBus>(clock);
  qor_api::events::Receiver events_rx = bus->subscribe();
  std::shared_ptr<qor_state::online::PartCalls> asked =
      std::make_shared<qor_state::online::PartCalls>();
  std::atomic<int> woken{0};
  std::expected<qor_crypto::device::SharedDeviceKeys, std::string> restart_keys = f.home_keys;
  std::shared_ptr<EngineState> state;
};

}  // namespace qor_state::testing
