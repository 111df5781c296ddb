#pragma once
// The event stream of one WebSocket connection of the page: the hello
// (seq 0), then every event published from the moment of subscribing,
// numbered by the connection from 1 (a loss to lag shows as a jump), and a
// ping every 30 s. The page's own messages are read and dropped.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "qor/api/events/bus.hpp"
#include "qor/api/http/websocket.hpp"

namespace qor_api::events {

struct Versions {
  std::string api;     // "1.0" when the engine gives none
  std::string engine;  // "" when the engine gives none
};

// The versions of the hello, from the engine's information object.
Versions versions_from(const nlohmann::json& engine_info);

// Runs until the page closes, a send fails, the bus is gone or the server
// goes away (then closed with 1001).
asio::awaitable<void> stream(std::shared_ptr<EventBus> bus, Versions versions, http::WebSocket& ws);

}  // namespace qor_api::events
