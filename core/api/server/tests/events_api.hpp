#pragma once
// The whole API router served on 127.0.0.1 over a real event bus and job
// store, on a test clock.

#include <functional>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "qor/api/events/bus.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "ws_client.hpp"

namespace qor_api::testing {

using nlohmann::json;

// The whole API router over a real bus and job store. One worker thread,
// so that a test can publish a burst that no connection sees half of.
struct EventsOptions {
  std::size_t capacity = events::kBusCapacity;
  secrets::RandomSource random = secrets::system_random;
  json engine_info = json{{"api_version", "1.0"}, {"engine_version", "0.4.2"}};
  std::string allowed_origin = std::string(kOrigin);
  std::size_t workers = 1;
  // Routes added beside the fixed table.
  std::function<void(server::Router&)> extra_routes = nullptr;
};

class EventsApi {
 public:
  explicit EventsApi(EventsOptions o = {}) : rt_(qor_async::RuntimeOptions{.workers = o.workers}) {
    bus_ = std::make_shared<events::EventBus>(clock_, o.capacity, o.random);
    jobs_ = std::make_shared<jobs::JobStore>();
    auto iface = interface::LocalInterface::open(rt_.executor());
    if (!iface) throw std::runtime_error(iface.error().message());
    port_ = iface->port();
    secrets_ = iface->secrets();
    auto cx = std::make_shared<auth::AuthContext>();
    cx->secrets = secrets_;
    cx->allowed_origin = o.allowed_origin;
    cx->port = port_;
    server::AppState state{
        .engine = nullptr, .events = bus_, .jobs = jobs_, .engine_info = [info = o.engine_info] {
          return info;
        }};
    request_log::LogOptions log{.clock = clock_,
                                .writer = [](request_log::Level, std::string_view) {}};
    server::Router extra;
    if (o.extra_routes) o.extra_routes(extra);
    auto api = server::router(state, cx, std::move(log), std::move(extra));
    task_ = rt_.spawn(
        server::serve(iface->take_listener(), std::move(api), cx, {.clock = clock_}, stop_));
  }

  ~EventsApi() {
    stop();
    rt_.shutdown(std::chrono::seconds(5));
  }

  void stop() {
    stop_.request();
    if (task_.valid()) task_.wait_blocking();
    task_ = {};
  }

  std::string raw(std::string_view method, std::string_view target,
                  std::vector<std::pair<std::string, std::string>> headers) const {
    std::string out =
        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host() + "\r\n";
    for (auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    return out + "\r\n";
  }
  std::string bearer() const { return "Bearer " + std::string(secrets_->api.expose()); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  std::string ticket() {
    Client c(port_);
    auto r = c.exchange(raw("POST", "/api/v1/events/ticket",
                            {{"Authorization", bearer()}, {"Origin", std::string(kOrigin)}}));
    if (!r || r->status != 200) throw std::runtime_error("no ticket");
    return json::parse(r->body).at("ticket").get<std::string>();
  }

  // A GET of the event socket with the upgrade headers a browser sends.
  std::optional<Reply> upgrade(std::string_view target, std::string origin = std::string(kOrigin)) {
    Client c(port_);
    return c.exchange(raw("GET", target,
                          {{"Origin", origin},
                           {"Connection", "Upgrade"},
                           {"Upgrade", "websocket"},
                           {"Sec-WebSocket-Version", "13"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}));
  }

  std::unique_ptr<WsClient> connect() {
    auto ws = std::make_unique<WsClient>(port_, "/api/v1/events?ticket=" + ticket(),
                                         std::string(kOrigin));
    if (!ws->ok()) throw std::runtime_error("no WebSocket");
    return ws;
  }

  // Publishes `n` events in one turn of the single worker; `data(i)` gives
  // the i-th event's data ({"i": i} without it).
  void publish_burst(int n, const std::function<json(int)>& data = nullptr) {
    std::promise<void> done;
    asio::post(rt_.executor(), [&] {
      for (int i = 0; i < n; ++i) {
        bus_->publish("photos.changed", 1, data ? data(i) : json{{"i", i}});
      }
      done.set_value();
    });
    done.get_future().wait();
  }

  std::shared_ptr<qor_clock::ManualClock> clock_ = qor_clock::ManualClock::shared();
  std::shared_ptr<events::EventBus> bus_;
  std::shared_ptr<jobs::JobStore> jobs_;
  qor_async::Runtime rt_;
  std::uint16_t port_ = 0;
  std::shared_ptr<const secrets::Secrets> secrets_;
  http::Shutdown stop_;
  qor_async::JoinHandle<void> task_;
};

}  // namespace qor_api::testing
