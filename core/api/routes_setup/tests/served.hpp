/*
 * Starts a real server on its own runtime and sends it plain HTTP/1.1 over a loopback socket. The
 * constructor takes the port and secrets from the opened interface, and each call puts them in its
 * Host and Authorization headers, so requests pass the same checks as any client's. Calls block
 * the test's thread while the runtime's workers answer.
 */
#pragma once
// The setup routes served on 127.0.0.1 through every layer of the local
// API, and a blocking client that sends one request per connection.

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "qor/api/interface/interface.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/api/routes_setup/routes.hpp"
#include "qor/api/server/server.hpp"
#include "qor/async/runtime.hpp"

namespace qor_api::routes_setup::served_test {

using tcp = asio::ip::tcp;
using nlohmann::json;

struct Reply {
  int status = 0;
  // Stays a JSON null when the answer has no body.
  json body;
  std::string raw;  // the whole answer, head and body
};

class Served {
 public:
  Served(std::shared_ptr<qor_state::EngineState> engine, HostOf host_of) {
    auto iface = interface::LocalInterface::open(rt_.executor());
    if (!iface) throw std::runtime_error(iface.error().message());
    port_ = iface->port();
    secrets_ = iface->secrets();
    // One context goes to both the layers and the serving loop, so they work with the same secrets
    // and port.
    auto cx = std::make_shared<auth::AuthContext>();
    cx->secrets = secrets_;
    cx->port = port_;
    server::Router r;
    add_routes(r, std::move(host_of));
    r.fallback(server::fallback);
    auto api = server::layered(std::move(r).bind({std::move(engine), nullptr, jobs_, {}}), cx);
    task_ = rt_.spawn(server::serve(iface->take_listener(), std::move(api), cx, {}, stop_));
  }
  // The order matters: the stop request lets the serving task end, the wait sees it finished, and
  // only then is the runtime shut down. Waiting first would block, since nothing else here asks
  // the server to stop.
  ~Served() {
    stop_.request();
    if (task_.valid()) task_.wait_blocking();
    rt_.shutdown(std::chrono::seconds(5));
  }

  qor_async::Runtime& runtime() { return rt_; }
  const std::shared_ptr<jobs::JobStore>& jobs() const { return jobs_; }

  Reply call(std::string_view method, std::string_view path,
             std::optional<std::string> body = std::nullopt) {
    asio::io_context ctx;
    tcp::socket sock(ctx);
    sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    std::string req = std::string(method) + " " + std::string(path) +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nAuthorization: Bearer " + std::string(secrets_->api.expose()) +
                      "\r\nConnection: close\r\n";
    // No body means no length header, whereas an empty string is sent with a length of 0.
    if (body)
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
             "\r\n";
    req += "\r\n" + body.value_or("");
    asio::write(sock, asio::buffer(req));
    std::string raw;
    boost::system::error_code ec;
    // Reads until the server closes the connection, which is why the request asks for `Connection:
    // close`. That close is reported as an end-of-file error, so it goes into `ec` and does not
    // throw.
    asio::read(sock, asio::dynamic_buffer(raw), ec);
    Reply r;
    r.raw = raw;
    // In `HTTP/1.1 200 OK` the status starts after the nine characters of `HTTP/1.1 `, so this
    // takes "200".
    r.status = std::stoi(raw.substr(9, 3));
    const std::string text = raw.substr(raw.find("\r\n\r\n") + 4);
    // Parsing an empty text would throw, so it is kept apart; a body that is not JSON does throw
    // and fails the test.
    r.body = text.empty() ? json() : json::parse(text);
    return r;
  }

 private:
  qor_async::Runtime rt_{{.workers = 2}};
  std::uint16_t port_ = 0;
  std::shared_ptr<const secrets::Secrets> secrets_;
  http::Shutdown stop_;
  qor_async::JoinHandle<void> task_;
  std::shared_ptr<jobs::JobStore> jobs_ = std::make_shared<jobs::JobStore>();
};

}  // namespace qor_api::routes_setup::served_test
