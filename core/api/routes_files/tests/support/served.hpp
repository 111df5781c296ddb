#pragma once
// Routes served on 127.0.0.1 through every layer of the local API, and
// one request at a time on a connection of its own.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include "qor/api/interface/interface.hpp"
#include "qor/api/server/server.hpp"
#include "qor/async/runtime.hpp"

namespace qor_api::testing {

using tcp = asio::ip::tcp;
using nlohmann::json;

struct Reply {
  int status = 0;
  json body;
  std::string head;  // the status line and headers
};

class Served {
 public:
  // `origin`: the page's origin the routes allow (the event socket asks for
  // it); none by default.
  Served(const std::function<void(server::Router&)>& add, server::AppState state,
         std::optional<std::string> origin = std::nullopt) {
    auto iface = interface::LocalInterface::open(rt_.executor());
    if (!iface) throw std::runtime_error(iface.error().message());
    port_ = iface->port();
    secrets_ = iface->secrets();
    auto cx = std::make_shared<auth::AuthContext>();
    cx->secrets = secrets_;
    cx->port = port_;
    cx->allowed_origin = std::move(origin);
    server::Router r;
    add(r);
    r.fallback(server::fallback);
    auto api = server::layered(std::move(r).bind(std::move(state)), cx);
    task_ = rt_.spawn(server::serve(iface->take_listener(), std::move(api), cx, {}, stop_));
  }
  ~Served() {
    stop_.request();
    if (task_.valid()) task_.wait_blocking();
    rt_.shutdown(std::chrono::seconds(5));
  }

  // The body is JSON, or empty for none.
  // `extra` holds more header lines, each ending in CRLF.
  Reply call(std::string_view method, std::string_view path,
             std::optional<std::string> body = std::nullopt, std::string_view extra = {}) {
    asio::io_context ctx;
    tcp::socket sock(ctx);
    sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    std::string req = std::string(method) + " " + std::string(path) +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nAuthorization: Bearer " + std::string(secrets_->api.expose()) +
                      "\r\nConnection: close\r\n" + std::string(extra);
    if (body)
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
             "\r\n";
    else
      req += "Content-Length: 0\r\n";
    req += "\r\n" + body.value_or("");
    asio::write(sock, asio::buffer(req));
    std::string raw;
    boost::system::error_code ec;
    asio::read(sock, asio::dynamic_buffer(raw), ec);
    Reply r;
    r.status = std::stoi(raw.substr(9, 3));
    r.head = raw.substr(0, raw.find("\r\n\r\n"));
    const std::string text = raw.substr(raw.find("\r\n\r\n") + 4);
    r.body = text.empty() ? json() : json::parse(text);
    return r;
  }

  // For requests a test writes byte by byte.
  std::uint16_t port() const { return port_; }
  std::string token() const { return std::string(secrets_->api.expose()); }

 private:
  qor_async::Runtime rt_{{.workers = 2}};
  std::uint16_t port_ = 0;
  std::shared_ptr<const secrets::Secrets> secrets_;
  http::Shutdown stop_;
  qor_async::JoinHandle<void> task_;
};

}  // namespace qor_api::testing
